// Settings and version texts: update.ini read from a real file the way the
// updater reads it at start-up, and the "X.Y.Z" version text.
// fuzz-libs: kestra_config kestra_platform
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/byte_reader.h"
#include "fuzz/support/scratch_dir.h"
#include "platform/fs.h"
#include "updater/config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestra::fuzz::Require;
  namespace config = kestra::config;
  const std::string_view text = kestra::fuzz::AsText(data, size);

  const std::uint32_t version = config::ParseVersion(text);
  if (version != 0) Require(config::ParseVersion(config::FormatVersion(version)) == version);

  const std::string root = kestra::fuzz::ScratchDir() + "/";
  Require(platform::fs::WriteWholeFile(kestra::fuzz::ScratchDir() + "/update.ini", text));
  (void)config::ReadVersion(root, "update.ini");
  (void)config::ReadSubVersion(root);
  (void)config::ReadMicroFlag(root);
  const std::string info = config::ReadSetting(root, "", "Setting", "InfoURL", "");
  Require(info.size() < config::kSettingBufferSize);

  // A written version reads back whatever else the file holds.
  if (config::WriteSetting(root, "", "Setting", "Version", "2.3.4"))
    Require(config::ReadVersion(root, "") == config::PackVersion(2, 3, 4));
  return 0;
}
