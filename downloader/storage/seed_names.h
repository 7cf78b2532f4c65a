// How the names of a seed are compared: the way the file system of the
// players' machines compares them (platform/file_name.h). Two entries with
// one key would be one file on disk, and a name below the information folder
// would be written over by the core's own files.
#pragma once

#include <string>
#include <string_view>

#include "downloader/storage/seed_document.h"

namespace zelt {

// Empty when the seed's names are sound; otherwise what is wrong with the
// first name that is not: two files with one key, or a file or a name to
// delete inside the information folder (info_folder_name, relative to the
// download directory).
std::string FindSeedNameClash(const SeedDocument& seed, std::string_view info_folder_name);

}  // namespace zelt
