// Seed names compared the way the players' file system compares them
// (the comparison itself: tests/platform/file_name_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/storage/download_info.h"
#include "downloader/storage/seed_names.h"

namespace zelt {
namespace {

FileEntry Named(std::uint32_t id, std::string name) {
  FileEntry f;
  f.id = id;
  f.name = std::move(name);
  return f;
}

TEST(SeedNameClashTest, DuplicatesFoldersAndTheInformationFolder) {
  struct Case {
    std::vector<std::string> files, deletes;
    bool refused;
  };
  const Case cases[] = {
      {{"d/e.bin", "d/f.bin", "e.bin"}, {"old.bin"}, false},
      {{"d/e.bin", "d\\e.bin"}, {}, true},
      {{"d/e.bin", "d//e.bin"}, {}, true},
      {{"e.bin", "./e.bin"}, {}, true},
      {{"Data/E.bin", "data/e.BIN"}, {}, true},
      {{"e.bin", "e.bin."}, {}, true},
      {{"d /e.bin", "d/e.bin "}, {}, true},
      {{"a", "a/b"}, {}, true},
      {{"P2PUpdater_Info/.Download_Info_Data"}, {}, true},
      {{"p2pupdater_info\\.Seed"}, {}, true},
      {{"P2PUpdater_Info"}, {}, true},
      {{"P2PUpdater_Info2/x"}, {}, false},
      {{"x.bin"}, {"P2PUpdater_Info/.Download_Info_Data"}, true},
      {{"x.bin"}, {"./P2PUPDATER_INFO"}, true},
      {{"x.bin"}, {"P2PUpdater_Info./x"}, true},
      // A name to delete may well be one of the files (it is made again).
      {{"x.bin"}, {"X.bin"}, false},
  };
  for (const Case& c : cases) {
    SeedDocument seed;
    std::uint32_t id = 1;
    for (const std::string& name : c.files) seed.files.push_back(Named(id++, name));
    seed.delete_list = c.deletes;
    const std::string clash = FindSeedNameClash(seed, kInfoFolderName);
    EXPECT_EQ(!clash.empty(), c.refused) << c.files.front() << ": " << clash;
  }
}

}  // namespace
}  // namespace zelt
