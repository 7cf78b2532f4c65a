/*
 * Reads and writes the installation's INI-style settings through the platform profile functions,
 * with paths formed by appending a file name to the install root. It converts between dotted
 * "major.minor.build" text and the packed 32-bit form. A missing or unreadable version becomes 0,
 * and 0 is then treated as unknown when writing and when lowering the effective version.
 */
#include "updater/config/settings.h"

#include "platform/fs.h"
#include "platform/profile.h"
#include "updater/config/scan.h"
#include "updater/config/update_context.h"

namespace kestra::config {
namespace {

// The root is joined without a separator, so it must already end with "/"; an empty file name
// selects update.ini.
std::string PathOf(std::string_view install_root, std::string_view file) {
  return std::string(install_root) + std::string(file.empty() ? std::string_view("update.ini") : file);
}

// Returns 0 when no digits are found and ignores anything after the number, so "12abc" gives 12.
int Atoi(std::string_view text) {
  std::size_t pos = 0;
  int value = 0;
  return ScanDecimal(text, pos, value) ? value : 0;
}

}  // namespace

std::string ReadSetting(std::string_view install_root, std::string_view file,
                        std::string_view section, std::string_view key,
                        std::string_view default_value) {
  return platform::profile::GetString(PathOf(install_root, file), section, key, default_value,
                                      kSettingBufferSize);
}

bool WriteSetting(std::string_view install_root, std::string_view file,
                  std::string_view section, std::string_view key, std::string_view value) {
  return platform::profile::WriteString(PathOf(install_root, file), section, key, value);
}

// Each part is masked, so out-of-range parts wrap: (1, 2, 3) packs to 0x01020003, and a minor of
// 256 packs as 0.
std::uint32_t PackVersion(int major, int minor, int build) {
  return ((static_cast<std::uint32_t>(major) & 0xFFu) << 24) |
         ((static_cast<std::uint32_t>(minor) & 0xFFu) << 16) |
         (static_cast<std::uint32_t>(build) & 0xFFFFu);
}

// Each number may have leading blanks and a sign, and text after the third number is ignored.
// "2.10.305" gives 0x020A0131, "1.2" gives 0, and the default "0.0.0" also gives 0.
std::uint32_t ParseVersion(std::string_view text) {
  int parts[3] = {};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // The dot must follow the previous number directly, with no blank in between.
      if (pos >= text.size() || text[pos] != '.') return 0;
      ++pos;
    }
    if (!ScanDecimal(text, pos, parts[i])) return 0;
  }
  return PackVersion(parts[0], parts[1], parts[2]);
}

// The inverse of PackVersion for packed values: 0x020A0131 gives "2.10.305".
std::string FormatVersion(std::uint32_t version) {
  return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFFu) + "." +
         std::to_string(version & 0xFFFFu);
}

std::uint32_t ReadVersion(std::string_view install_root, std::string_view file) {
  return ParseVersion(ReadSetting(install_root, file, "Setting", "Version", "0.0.0"));
}

int ReadSubVersion(std::string_view install_root) {
  return Atoi(ReadSetting(install_root, "", "Setting", "SubVersion", "0"));
}

int ReadMicroFlag(std::string_view install_root) {
  return Atoi(ReadSetting(install_root, "", "Setting", "microver", "0"));
}

bool WriteResourceVersion(std::string_view install_root, std::uint32_t version,
                          std::string_view file) {
  // 0 is what a failed parse produces, so an unknown version leaves the file as it is.
  if (version == 0) return true;
  // Replaces the whole file, so any other sections or keys in it are lost.
  return platform::fs::WriteWholeFile(PathOf(install_root, file),
                                      "[Setting]\r\nVersion=" + FormatVersion(version));
}

// Takes the lowest of the candidates. For example, with update 2.0.0, base 1.9.0 and bit 0 set,
// the result is 1.9.0. An older hd version is ignored while bit 1 is clear.
std::uint32_t EffectiveInstalledVersion(const UpdateContext& c) {
  std::uint32_t v = c.update_version;
  if (c.base_resource_version != 0 && c.base_resource_version < v && (c.resource_set_flags & 1u))
    v = c.base_resource_version;
  if (c.hd_resource_version != 0 && c.hd_resource_version < v && (c.resource_set_flags & 2u))
    v = c.hd_resource_version;
  return v;
}

}  // namespace kestra::config
