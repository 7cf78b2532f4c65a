/*
 * Tests three things: parsing versions into a packed 32-bit form, reading and writing INI settings
 * in a temporary installation directory, and choosing the effective installed version from an
 * UpdateContext. ParseVersion puts the major number in the top byte, the minor in the next byte
 * and the build in the low 16 bits, and FormatVersion turns that back into dotted text. The
 * fixture gives each test a fresh directory, and the file tests write there before they read.
 */
#include "updater/config/settings.h"

#include <gtest/gtest.h>

#include "updater/config/update_context.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kestra::config;

TEST(Version, ParseAndPack) {
  // Trace for "2.5.17": 2<<24 | 5<<16 | 17 = 0x02050011. Text without three dot-separated numbers,
  // or with all three zero, yields 0.
  struct {
    const char* text;
    std::uint32_t packed;
  } cases[] = {
      {"1.2.3", 0x01020003u},
      {"2.5.17", 0x02050011u},
      {"2.0.300beta", 0x0200012Cu},
      {"1.2.70000", 0x01021170u},  // build keeps its low 16 bits: 4464
      {" 3. 1.  0", 0x03010000u},  // "%d" skips leading blanks
      {"+1.-1.2", 0x01FF0002u},    // signs; -1 truncates to 0xFF
      {"1.2", 0},
      {"", 0},
      {"a.b.c", 0},
      {"1 .2.3", 0},  // the dot must follow the number at once
      {"0.0.0", 0},
      {"99999999999.1.1", 0xFF010001u},  // saturates, then truncated
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersion(c.text), c.packed) << c.text;
}

TEST(Version, ComparisonIsUnsignedOnThePackedForm) {
  EXPECT_GT(ParseVersion("2.0.0"), ParseVersion("1.255.0"));
  EXPECT_EQ(ParseVersion("1.2.70000"), ParseVersion("1.2.4464"));
  // 200 packs to 0xC8000000, so a signed comparison would put it below 100.0.0.
  EXPECT_GT(ParseVersion("200.0.0"), ParseVersion("100.0.0"));  // top bit set
  EXPECT_EQ(FormatVersion(ParseVersion("3.1.0")), "3.1.0");
}

class InstallFixture : public testing::Test {
 protected:
  kestra::test::TempDir dir_;
  // Every read and write call receives the directory with a trailing slash.
  const std::string root_ = dir_.path() + "/";
};

TEST_F(InstallFixture, ReadsSettingsWithDefaults) {
  dir_.Write("update.ini", "[Setting]\r\nVersion=3.1.0\r\nSubVersion=x\r\nmicrover=5\r\n");
  // An empty file name reads update.ini, and a SubVersion that is not a number reads as 0.
  EXPECT_EQ(ReadVersion(root_, ""), ParseVersion("3.1.0"));
  EXPECT_EQ(ReadSubVersion(root_), 0);  // not a number
  EXPECT_EQ(ReadMicroFlag(root_), 5);
  EXPECT_EQ(ReadVersion(root_, "res.ini"), 0u);  // missing file
  EXPECT_EQ(ReadSetting(root_, "", "Setting", "Background", "bk.bmp"), "bk.bmp");
  // Key lookup ignores case, so VERSION finds Version.
  EXPECT_EQ(ReadSetting(root_, "update.ini", "Setting", "VERSION", ""), "3.1.0");
}

TEST_F(InstallFixture, WriteResourceVersionReplacesTheWholeFile) {
  dir_.Write("res.ini", "[Other]\r\nKey=1\r\n[Setting]\r\nVersion=1.0.0\r\n");
  ASSERT_TRUE(WriteResourceVersion(root_, ParseVersion("3.1.0"), "res.ini"));
  // The [Other] section is gone and no line break follows the value.
  EXPECT_EQ(dir_.Read("res.ini"), "[Setting]\r\nVersion=3.1.0");
  EXPECT_EQ(ReadVersion(root_, "res.ini"), ParseVersion("3.1.0"));
}

TEST_F(InstallFixture, WriteResourceVersionZeroWritesNothing) {
  // A zero version succeeds without creating the file, while a nonzero version written into a
  // nonexistent directory reports failure.
  EXPECT_TRUE(WriteResourceVersion(root_, 0, "res.ini"));
  EXPECT_FALSE(dir_.Exists("res.ini"));
  EXPECT_FALSE(WriteResourceVersion(root_, ParseVersion("1.0.0"), "missing-dir/res.ini"));
}

TEST(EffectiveVersion, Table) {
  // Flag bit 1 admits the base set and bit 2 the HD set. The result is the lowest of
  // update_version and each admitted set version that is nonzero, so a set never raises it. Row
  // four: min(3.1.0, 3.2.0, 3.0.5) = 3.0.5.
  struct {
    const char* update;
    const char* base;
    const char* hd;
    std::uint32_t flags;
    const char* expected;
  } cases[] = {
      {"3.1.0", "3.0.9", "0.0.0", 1, "3.0.9"},
      {"3.1.0", "3.0.9", "0.0.0", 0, "3.1.0"},  // base set absent
      {"3.1.0", "0.0.0", "0.0.0", 3, "3.1.0"},  // unknown versions never lower it
      {"3.1.0", "3.2.0", "3.0.5", 3, "3.0.5"},
      {"3.1.0", "3.0.1", "3.0.5", 3, "3.0.1"},
      {"3.1.0", "3.0.1", "3.0.5", 2, "3.0.5"},
      {"0.0.0", "1.0.0", "1.0.0", 3, "0.0.0"},
  };
  for (const auto& c : cases) {
    kestra::UpdateContext ctx;
    ctx.update_version = ParseVersion(c.update);
    ctx.base_resource_version = ParseVersion(c.base);
    ctx.hd_resource_version = ParseVersion(c.hd);
    ctx.resource_set_flags = c.flags;
    EXPECT_EQ(FormatVersion(EffectiveInstalledVersion(ctx)), c.expected)
        << c.update << " " << c.base << " " << c.hd << " flags " << c.flags;
  }
}

}  // namespace
