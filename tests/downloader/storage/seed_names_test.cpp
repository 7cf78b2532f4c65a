// Seed names compared the way the players' file system compares them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/storage/download_info.h"
#include "downloader/storage/seed_names.h"

namespace zelt {
namespace {

TEST(SeedNameKeyTest, SeparatorsDotsAndCase) {
  struct Case {
    std::string name, key;
  };
  const Case cases[] = {
      {"d/e.bin", "d\\e.bin"},
      {"d\\e.bin", "d\\e.bin"},
      {"d//e.bin", "d\\e.bin"},
      {"d\\\\/e.bin", "d\\e.bin"},
      {"./e.bin", "e.bin"},
      {"d/./e.bin", "d\\e.bin"},
      {"D/E.BIN", "d\\e.bin"},
      {"d/e.bin/", "d\\e.bin"},
      {"..e/x", "..e\\x"},
      {".", ""},
      // "\xB0\x41" is one GBK character: its trail byte keeps its case.
      {"\xB0\x41.TXT", "\xB0\x41.txt"},
      {"A\xB0", "a\xB0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SeedNameKey(c.name), c.key) << c.name;
}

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
      {{"a", "a/b"}, {}, true},
      {{"P2PUpdater_Info/.Download_Info_Data"}, {}, true},
      {{"p2pupdater_info\\.Seed"}, {}, true},
      {{"P2PUpdater_Info"}, {}, true},
      {{"P2PUpdater_Info2/x"}, {}, false},
      {{"x.bin"}, {"P2PUpdater_Info/.Download_Info_Data"}, true},
      {{"x.bin"}, {"./P2PUPDATER_INFO"}, true},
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
