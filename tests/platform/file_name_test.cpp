// File names compared the way the players' file system compares them.
#include "platform/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::file_name {
namespace {

TEST(FileNameKey, SeparatorsDotsSpacesAndCase) {
  const struct {
    std::string name, key;
  } cases[] = {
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
      {"DEL_LIST.TXT", "del_list.txt"},
      // Trailing dots and spaces of every part are dropped, as Windows does.
      {"a.bin.", "a.bin"},
      {"a.bin...", "a.bin"},
      {"a.bin ", "a.bin"},
      {"a.bin . .", "a.bin"},
      {"dir./a.bin", "dir\\a.bin"},
      {"dir .\\A.BIN.", "dir\\a.bin"},
      {"update.ini.", "update.ini"},
      // Leading and inner dots and spaces are part of the name.
      {".hidden", ".hidden"},
      {" a.bin", " a.bin"},
      {"a . bin", "a . bin"},
      // "." and ".." keep their meaning; other dots-only parts vanish.
      {"a/../b", "a\\..\\b"},
      {"a/.../b", "a\\b"},
      // "\xB0\x41" is one GBK character: its trail byte keeps its case.
      {"\xB0\x41.TXT", "\xB0\x41.txt"},
      {"A\xB0", "a\xB0"},
      {"\xC4\xE3" "Ab.", "\xC4\xE3" "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.name), c.key) << c.name;
}

TEST(FileNameSame, NamesOfOneFile) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"a.bin.", "a.bin", true},
      {"A.BIN ", "a.bin", true},
      {"del_list.txt.", "del_list.txt", true},
      {"Data\\Map.RZ1.", "data/map.rz1", true},
      {"a.bin", "a.bi", false},
      {"a.bin", "a.bin/x", false},
      {".a.bin", "a.bin", false},
      {"a..bin", "a.bin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Same(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(Same(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

TEST(FileNameDotsOnly, PartsWindowsWouldReadAsAnotherName) {
  for (const char* part : {"...", ".. ", ". ", " ", "  ", "....  ."}) EXPECT_TRUE(IsDotsOnly(part)) << part;
  for (const char* part : {"", ".", "..", "a.", ".a", " a"}) EXPECT_FALSE(IsDotsOnly(part)) << part;
}

}  // namespace
}  // namespace platform::file_name
