/*
 * Checks a seed's file names and delete-list names, comparing each by the key
 * platform::file_name::Key gives it. Files go through two passes: first each key must be
 * non-empty, lie outside the information folder and differ from every earlier key; then no key may
 * be a folder prefix of another. Delete-list names are checked against the information folder
 * only. The first problem found is returned as text, and an empty string means none.
 */
#include "downloader/storage/seed_names.h"

#include <map>

#include "platform/file_name.h"

namespace zelt {

namespace {

// True when key is the folder key itself or lies below it. With folder "info", "info\a" is inside
// but "infox" is not. An empty folder key matches nothing.
bool InsideFolder(const std::string& key, const std::string& folder_key) {
  if (folder_key.empty()) return false;
  if (key == folder_key) return true;
  return key.size() > folder_key.size() && key.compare(0, folder_key.size(), folder_key) == 0 &&
         key[folder_key.size()] == '\\';
}

}  // namespace

std::string FindSeedNameClash(const SeedDocument& seed, std::string_view info_folder_name) {
  const std::string folder_key = platform::file_name::Key(info_folder_name);
  std::map<std::string, const FileEntry*> seen;
  for (const FileEntry& file : seed.files) {
    const std::string key = platform::file_name::Key(file.name);
    if (key.empty()) return "file " + std::to_string(file.id) + " has no name";
    if (InsideFolder(key, folder_key)) return "file " + file.name + " is inside the information folder";
    auto [it, inserted] = seen.emplace(key, &file);
    if (!inserted) return "files " + it->second->name + " and " + file.name + " are one file";
  }
  // A file cannot also be the folder of another one.
  for (const auto& [key, file] : seen) {
    // Tries each prefix of the key that ends before a backslash: for "a\b\c" it looks up "a" and
    // "a\b".
    for (std::size_t cut = key.find('\\'); cut != std::string::npos; cut = key.find('\\', cut + 1)) {
      auto folder = seen.find(key.substr(0, cut));
      if (folder != seen.end()) return "file " + folder->second->name + " is the folder of " + file->name;
    }
  }
  for (const std::string& name : seed.delete_list) {
    if (InsideFolder(platform::file_name::Key(name), folder_key)) {
      return "name to delete " + name + " is inside the information folder";
    }
  }
  return {};
}

}  // namespace zelt
