#include "tools/release/staged_tree.h"

#include <vector>

#include "platform/fs.h"
#include "platform/profile.h"
#include "updater/config/settings.h"

namespace kestra::release {
namespace {

namespace fs = platform::fs;

constexpr char kSettingsFile[] = "update.ini";
constexpr char kSection[] = "Setting";
constexpr char kVersionKey[] = "Version";
constexpr char kSubVersionKey[] = "SubVersion";

// The tree as the updater reads an installation: its root with the "/".
std::string RootOf(const std::string& tree) { return tree + "/"; }

std::string Raw(const std::string& tree, const char* key) {
  return config::ReadSetting(RootOf(tree), "", kSection, key, "");
}

// 0 and -1 (and a missing key, which reads as 0) mean "no micro patch".
bool SaysMicroPatch(int sub_version) { return sub_version != 0 && sub_version != -1; }

// Files as hard links, folders made anew, walked without recursion.
bool LinkFiles(const std::string& tree, const std::string& copy, std::string& error) {
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string from_dir = relative.empty() ? tree : tree + "/" + relative;
    const std::string to_dir = relative.empty() ? copy : copy + "/" + relative;
    std::optional<std::vector<fs::DirEntry>> entries = fs::ListDirectory(from_dir);
    if (!entries || !fs::MakeDirectories(to_dir)) {
      error = "cannot stage " + from_dir + " in " + to_dir;
      return false;
    }
    for (const fs::DirEntry& entry : *entries) {
      const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
      const std::string from = tree + "/" + name;
      const std::string to = copy + "/" + name;
      // A link to a folder is linked as itself, never walked into.
      if (entry.is_directory && !fs::IsLink(from)) {
        pending.push_back(name);
        continue;
      }
      if (!fs::MakeHardLink(from, to) && (fs::IsLink(from) || !fs::CopyFile(from, to, true))) {
        error = "cannot stage " + from + " in " + to + ": " + fs::LastErrorText();
        return false;
      }
    }
  }
  return true;
}

// update.ini of the copy: a real file of its own (an edit through the link
// would change the studio's), then the two values set. Without a micro patch
// a SubVersion of 0 or -1 stays as the tree has it: players' update.ini came
// from the earlier packages, and the next package's edits are made against
// those bytes.
bool WriteSettings(const std::string& tree, const std::string& copy, std::uint32_t version, int micro,
                   std::string& error) {
  const std::string to = copy + "/" + kSettingsFile;
  bool ok = !fs::Exists(to) || (fs::RemoveFile(to) && fs::CopyFile(tree + "/" + kSettingsFile, to, true));
  if (ok && Raw(tree, kVersionKey).empty())
    ok = platform::profile::WriteString(to, kSection, kVersionKey, config::FormatVersion(version));
  const std::string sub_version = Raw(tree, kSubVersionKey);
  if (ok && micro > 0 && sub_version != std::to_string(micro))
    ok = platform::profile::WriteString(to, kSection, kSubVersionKey, std::to_string(micro));
  if (!ok) error = "cannot write " + to + " of the staged tree";
  return ok;
}

}  // namespace

std::optional<std::string> CheckTreeSettings(const std::string& tree, std::uint32_t version, int micro) {
  const std::string file = tree + "/" + kSettingsFile;
  const std::string said = Raw(tree, kVersionKey);
  if (!said.empty() && config::ParseVersion(said) != version)
    return file + " says Version=" + said + ", but --version is " + config::FormatVersion(version);
  const std::string sub_text = Raw(tree, kSubVersionKey);
  const int sub_version = config::ReadSubVersion(RootOf(tree));
  if (micro == 0 && SaysMicroPatch(sub_version))
    return file + " says SubVersion=" + sub_text +
           ", but a publish without --micro builds no micro patch (SubVersion absent, 0 or -1)";
  if (micro > 0 && SaysMicroPatch(sub_version) && sub_version != micro)
    return file + " says SubVersion=" + sub_text + ", but --micro is " + std::to_string(micro);
  return std::nullopt;
}

bool StageTree(const std::string& tree, const std::string& copy, std::uint32_t version, int micro,
               std::string& error) {
  return LinkFiles(tree, copy, error) && WriteSettings(tree, copy, version, micro, error);
}

}  // namespace kestra::release
