// How the Windows layer hands paths to the wide functions. Wine does not
// enforce the 260-character limit, so the conversion's output is checked
// rather than its effect.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/win/wide.h"

namespace {

using platform::win::LongPathForm;
using platform::win::Narrow;
using platform::win::Wide;

TEST(WinPath, LongPathsTakeTheExtendedForm) {
  const std::wstring deep = L"C:\\game\\" + std::wstring(300, L'a') + L"\\f.txt";
  const std::wstring unc = L"\\\\server\\share\\" + std::wstring(300, L'b');
  struct {
    std::wstring in, out;
  } cases[] = {
      {L"C:\\game\\short.txt", L"C:\\game\\short.txt"},
      {deep, L"\\\\?\\" + deep},
      {unc, L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'b')},
      {L"\\\\?\\" + deep, L"\\\\?\\" + deep},  // already in the form
  };
  for (const auto& c : cases) EXPECT_EQ(LongPathForm(c.in), c.out);
}

TEST(WinPath, WidePathMakesALongRelativePathAbsolute) {
  const std::string relative = "sub\\" + std::string(300, 'c');
  const std::wstring wide = platform::win::WidePath(relative);
  ASSERT_TRUE(wide.starts_with(L"\\\\?\\"));
  EXPECT_TRUE(wide.ends_with(L"sub\\" + std::wstring(300, L'c')));
}

// GBK bytes go through code page 936 whatever the process's ANSI code page.
TEST(WinPath, GbkNamesConvertWithCodePage936) {
  const std::string gbk = "\xB8\xFC\xD0\xC2";  // 更新
  EXPECT_EQ(Wide(gbk), L"\u66F4\u65B0");
  EXPECT_EQ(Narrow(L"\u66F4\u65B0"), gbk);
  // A trail byte 0x5C ("\xB1\x5C" is one character) stays in its character.
  EXPECT_EQ(Wide("\xB1\x5C").size(), 1u);
}

TEST(WinPath, FilesWithChineseNamesRoundTrip) {
  const std::string dir = platform::fs::MakeTempDirectory("kestra-gbk-");
  ASSERT_FALSE(dir.empty());
  const std::string name = "\xB8\xFC\xD0\xC2\xB1\x5C.txt";  // 更新 and a character ending in 0x5C
  ASSERT_TRUE(platform::fs::WriteWholeFile(dir + "\\" + name, "x"));
  auto entries = platform::fs::ListDirectory(dir);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, name);
  EXPECT_TRUE(platform::fs::RemoveTree(dir));
}

}  // namespace
