/*
 * Checks the profile (INI) layer at three levels. LookUp and Edit work on text in memory,
 * EqualsIgnoreCase works on GBK bytes, and GetString, WriteString and DeleteSection work on real
 * files. The file-level functions must match the system profile functions on CR-only line ends,
 * NUL bytes, ] inside section names, and UTF-16 or UTF-8 files with a mark. Each file case puts
 * its bytes into a fresh temporary directory, then reads one value, or writes one and compares the
 * whole file. Every write is repeated to show that a second identical write changes nothing and
 * that the value reads back.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::profile::Edit;
using platform::profile::LookUp;

// One row of the LookUp table. buffer is a size limit: results come back one byte shorter than it,
// so 1500 bytes with 1024 give 1023, and "abcdef" with 4 gives "abc".
struct LookUpCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* default_value;
  std::size_t buffer;
  std::string expected;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }

class ProfileLookUp : public testing::TestWithParam<LookUpCase> {};

TEST_P(ProfileLookUp, ReadsLikeTheProfileFunctions) {
  const LookUpCase& c = GetParam();
  EXPECT_EQ(LookUp(c.text, c.section, c.key, c.default_value, c.buffer), c.expected) << c.name;
}

// 1500 bytes, longer than the 1024-byte buffer of the case that uses it.
const std::string kLong(1500, 'x');
// Kept at namespace scope so the pointer taken by c_str() in the table stays valid while the tests
// run.
const std::string kLongText = "[Setting]\nKey=" + kLong + "\n";

// Rows worth noting: only the first of two equal keys is found, and only the first of two equal
// sections is searched, so the K in the second [S] is missed. A header without ] still opens its
// section, while keys before any section belong to none. A value keeps any = after the first one.
// Quotes are removed only in pairs. A default loses its trailing blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileLookUp,
    testing::Values(
        LookUpCase{"plain", "[Setting]\r\nVersion=1.2.3\r\n", "Setting", "Version", "0.0.0", 1024, "1.2.3"},
        LookUpCase{"case of section and key", "[setting]\nVERSION=4\n", "Setting", "version", "d", 1024, "4"},
        LookUpCase{"blanks around", "  [ Setting ]  \n  Key  =  a b  \n", "Setting", "Key", "d", 1024, "a b"},
        LookUpCase{"missing key", "[Setting]\nOther=1\n", "Setting", "Key", "dflt", 1024, "dflt"},
        LookUpCase{"missing section", "[Other]\nKey=1\n", "Setting", "Key", "dflt", 1024, "dflt"},
        LookUpCase{"empty text", "", "Setting", "Key", "dflt", 1024, "dflt"},
        LookUpCase{"default loses trailing blanks", "", "S", "K", "abc   ", 1024, "abc"},
        LookUpCase{"key in the next section is not ours", "[Setting]\nA=1\n[Next]\nKey=2\n", "Setting", "Key", "d", 1024, "d"},
        LookUpCase{"first of two equal keys", "[S]\nK=first\nK=second\n", "S", "K", "d", 1024, "first"},
        LookUpCase{"first section of two equal ones", "[S]\nA=1\n[S]\nK=2\n", "S", "K", "d", 1024, "d"},
        LookUpCase{"garbage lines are skipped", "[S]\n\x01\x02garbage\n=novalue\nK=ok\n", "S", "K", "d", 1024, "ok"},
        LookUpCase{"line without = is no key", "[S]\nK\n", "S", "K", "d", 1024, "d"},
        LookUpCase{"quotes removed", "[S]\nK=\"quoted value\"\n", "S", "K", "d", 1024, "quoted value"},
        LookUpCase{"single quote kept", "[S]\nK=\"half\n", "S", "K", "d", 1024, "\"half"},
        LookUpCase{"empty value", "[S]\nK=\n", "S", "K", "d", 1024, ""},
        LookUpCase{"value with =", "[S]\nK=a=b\n", "S", "K", "d", 1024, "a=b"},
        LookUpCase{"keys before any section", "K=1\n[S]\n", "S", "K", "d", 1024, "d"},
        LookUpCase{"unclosed section header", "[S\nK=v\n", "S", "K", "d", 1024, "v"},
        LookUpCase{"no final line break", "[S]\nK=end", "S", "K", "d", 1024, "end"},
        LookUpCase{"value cut to the buffer", kLongText.c_str(), "Setting", "Key", "d", 1024, kLong.substr(0, 1023)},
        LookUpCase{"default cut to the buffer", "", "S", "K", "abcdef", 4, "abc"},
        LookUpCase{"chinese value", "[HdExp]\nExpCheckName=资源包\n", "HdExp", "ExpCheckName", "d", 1024, "资源包"}),
    [](const testing::TestParamInfo<LookUpCase>& info) {
      // gtest accepts only letters, digits and underscores in test names, so every other character
      // becomes '_', e.g. "case of section and key" becomes case_of_section_and_key.
      std::string n = info.param.name;
      for (char& ch : n) {
        // The cast to unsigned char keeps high bytes, such as those of the Chinese case name, out
        // of isalnum's undefined negative range.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(ProfileCase, GbkTrailBytesAreNotFolded) {
  // Two GBK characters that differ only by a trail byte that is an ASCII
  // letter in different case: 0x81 0x41 and 0x81 0x61.
  EXPECT_FALSE(platform::profile::EqualsIgnoreCase("\x81\x41", "\x81\x61"));
  // ASCII letters outside a double-byte character are still folded, so only the trail byte is kept
  // as it is.
  EXPECT_TRUE(platform::profile::EqualsIgnoreCase("Ab\x81\x41", "aB\x81\x41"));
}

struct EditCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;    // nullptr: delete the section
  const char* value;  // nullptr: delete the key
  const char* after;
};

// New text is written with CR LF ends. A replaced key keeps the file's spelling (microver), a new
// key goes after the section's last key and before the blank line, and a file already using LF
// keeps LF.
TEST(ProfileEdit, Table) {
  const EditCase cases[] = {
      {"new file", "", "Setting", "MICROVER", "1", "[Setting]\r\nMICROVER=1\r\n"},
      {"replace keeps other lines", "[Setting]\r\nVersion=1.0.0\r\nmicrover=5\r\nX=y\r\n",
       "Setting", "MICROVER", "1", "[Setting]\r\nVersion=1.0.0\r\nmicrover=1\r\nX=y\r\n"},
      {"append to section before the next", "[A]\r\nk=1\r\n\r\n[B]\r\nz=2\r\n", "A", "n", "v",
       "[A]\r\nk=1\r\nn=v\r\n\r\n[B]\r\nz=2\r\n"},
      {"new section at the end", "[A]\r\nk=1", "B", "n", "v", "[A]\r\nk=1\r\n[B]\r\nn=v\r\n"},
      {"lf line ends are kept", "[A]\nk=1\nj=2\n", "A", "k", "9", "[A]\nk=9\nj=2\n"},
      {"delete a key", "[A]\r\nk=1\r\nj=2\r\n", "A", "k", nullptr, "[A]\r\nj=2\r\n"},
      {"delete a missing key changes nothing", "[A]\r\nj=2\r\n", "A", "k", nullptr, "[A]\r\nj=2\r\n"},
      {"delete a section", "[A]\r\nk=1\r\n[B]\r\nj=2\r\n", "A", nullptr, nullptr, "[B]\r\nj=2\r\n"},
      {"section case ignored", "[SETTING]\r\nk=1\r\n", "Setting", "k", "2", "[SETTING]\r\nk=2\r\n"},
  };
  for (const auto& c : cases) {
    // Null pointers in the table become empty optionals: no key means the whole section is
    // deleted, and no value means the key is deleted.
    std::optional<std::string_view> key, value;
    if (c.key) key = c.key;
    if (c.value) value = c.value;
    EXPECT_EQ(Edit(c.before, c.section, key, value), c.after) << c.name;
  }
}

// Where the profile functions of the system are known to behave in a way a
// naive INI reader would not, the file functions behave the same. Each case
// starts from the file's bytes and either reads one value or writes one and
// compares the whole file afterwards.
std::string Utf16(std::string_view ascii) {  // ASCII only: each byte, then 0
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}
// FF FE marks little-endian UTF-16, which matches Utf16 putting each ASCII byte before its zero
// byte.
const std::string kBom = "\xFF\xFE";
const std::string kUtf8Bom = "\xEF\xBB\xBF";
// Lines ended by CR alone, with a name3 line that has no = and so must be skipped without ending
// the section.
const char kCrOnly[] =
    "[section1]\rname1=val1\rname2=\"val2\"\rname3\rname4=a\r[section2]\r";
// 0x81 is a GBK lead byte here, so each ] right after it belongs to the character, per the case
// names below that use these sections.
const char kTrailBytes[] = "[\x81]]\r\nk=v\r\n[ab\x81]cd]\r\nk=w\r\n";

TEST(ProfileFile, BehavesLikeTheSystemFunctions) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    const char* value;  // nullptr: read; otherwise write this value
    std::string expected;  // read: the value; write: the file afterwards
  };
  // The "s" literals keep embedded NUL bytes that a const char* would cut off. Lines added to a
  // CR-only file still end with CR LF while the existing lines keep their bare CR.
  const Case cases[] = {
      {"a CR alone ends a line", "[A]\rk=v\rk2=w\r", "A", "k", nullptr, "v"},
      {"a CR alone ends a line, second key", "[A]\rk=v\rk2=w\r", "A", "k2", nullptr, "w"},
      {"a CR alone inside a CR LF file ends the value", "[A]\r\nk=a\rb\r\n", "A", "k", nullptr,
       "a"},
      {"a CR alone ends a section header", "[A]\nk=v\n[B]\rk=w\r", "B", "k", nullptr, "w"},
      {"CR-only file, first key", kCrOnly, "section1", "name1", nullptr, "val1"},
      {"CR-only file, quoted value", kCrOnly, "section1", "name2", nullptr, "val2"},
      {"CR-only file, key after a line without =", kCrOnly, "section1", "name4", nullptr, "a"},
      {"a write into a CR-only file keeps its lines", "[A]\rk=v\rk2=w\r[B]\rk=x\r", "A", "k",
       "1", "[A]\rk=1\rk2=w\r[B]\rk=x\r"},
      {"a new key in a CR-only file", "[A]\rk=v\r[B]\rk=x\r", "A", "n", "1",
       "[A]\rk=v\rn=1\r\n[B]\rk=x\r"},
      {"a new section after a CR-only file", "[A]\rk=v\r", "B", "n", "1",
       "[A]\rk=v\r[B]\r\nn=1\r\n"},
      {"a NUL inside a value ends it", "[A]\r\nk=ab\0cd\r\n"s, "A", "k", nullptr, "ab"},
      {"a NUL ends a section name", "[A\0junk]\r\nk=v\r\n"s, "A", "k", nullptr, "v"},
      {"a NUL ends a key name", "[A]\r\nk\0junk=v\r\n"s, "A", "k", nullptr, "v"},
      {"a section name ends at the last ] of its line", kTrailBytes, "\x81]", "k", nullptr, "v"},
      {"a GBK trail byte ] inside a section name", kTrailBytes, "ab\x81]cd", "k", nullptr, "w"},
      {"a write keeps both sections with trail bytes", kTrailBytes, "ab\x81]cd", "k", "1",
       "[\x81]]\r\nk=v\r\n[ab\x81]cd]\r\nk=1\r\n"},
      {"] inside a section name", "[a]b]\r\nk=v\r\n", "a]b", "k", nullptr, "v"},
      {"] inside a section name, its first part", "[a]b]\r\nk=v\r\n", "a", "k", nullptr, "d"},
      {"a write into a section with ] in its name", "[a]b]\r\nk=v\r\nj=w\r\n", "a]b", "k", "1",
       "[a]b]\r\nk=1\r\nj=w\r\n"},
      {"a write to the first part adds its own section", "[a]b]\r\nk=v\r\n", "a", "k", "1",
       "[a]b]\r\nk=v\r\n[a]\r\nk=1\r\n"},
      {"UTF-16 with its mark is read",
       kBom + Utf16("[A]\r\nk=") + "\xF4\x66\xB0\x65" + Utf16("\r\n"), "A", "k", nullptr,
       "更新"},
      {"UTF-16 is written back as UTF-16", kBom + Utf16("[A]\r\nk=v\r\n"), "A", "n", "更新",
       kBom + Utf16("[A]\r\nk=v\r\nn=") + "\xF4\x66\xB0\x65" + Utf16("\r\n")},
      {"UTF-16 new section", kBom + Utf16("[A]\r\nk=v\r\n"), "B", "x", "1",
       kBom + Utf16("[A]\r\nk=v\r\n[B]\r\nx=1\r\n")},
      {"UTF-8 with its mark is read", kUtf8Bom + "[A]\r\nk=v\r\n", "A", "k", nullptr, "v"},
      {"UTF-8 with its mark is written in place", kUtf8Bom + "[A]\r\nk=v\r\n", "A", "k", "w",
       kUtf8Bom + "[A]\r\nk=w\r\n"},
      // Names and values of the calls are GBK; the file's text is UTF-8.
      {"UTF-8 names and values come back as GBK",
       kUtf8Bom + "[\xE6\x9B\xB4\xE6\x96\xB0]\r\nk=\xE8\xB5\x84\xE6\xBA\x90\r\n", "更新", "k",
       nullptr, "资源"},
      {"UTF-8 is written as UTF-8, other lines byte for byte",
       kUtf8Bom + "[A]\r\nx=\xF0\x9F\x98\x80\xFF\r\n", "A", "k", "资源",
       kUtf8Bom + "[A]\r\nx=\xF0\x9F\x98\x80\xFF\r\nk=\xE8\xB5\x84\xE6\xBA\x90\r\n"},
      {"blanks around arguments on reads", "[A]\r\nk=v\r\n", " A ", "\tk ", nullptr, "v"},
      {"blanks around arguments on writes", "[A]\r\nk=v\r\n", " A ", " k ", "1", "[A]\r\nk=1\r\n"},
      {"blank-padded new section is written trimmed", "[A]\r\nk=v\r\n", " B ", " x ", "1",
       "[A]\r\nk=v\r\n[B]\r\nx=1\r\n"},
      {"no empty line before an appended section", "[A]\r\nk=v", "B", "x", "1",
       "[A]\r\nk=v\r\n[B]\r\nx=1\r\n"},
      {"replacing keeps the file's spelling of the key", "[Setting]\r\nmicrover=5\r\n", "Setting",
       "MICROVER", "1", "[Setting]\r\nmicrover=1\r\n"},
  };
  // Each case gets its own directory, so no file carries over from one row to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestra::test::TempDir dir;
    dir.Write("p.ini", c.file);
    if (c.value == nullptr) {
      // The default is always "d", so an expected "d" means the key was not found, as for section
      // "a" of "[a]b]".
      EXPECT_EQ(platform::profile::GetString(dir / "p.ini", c.section, c.key, "d"), c.expected);
    } else {
      ASSERT_TRUE(platform::profile::WriteString(dir / "p.ini", c.section, c.key, c.value));
      EXPECT_EQ(dir.Read("p.ini"), c.expected);
      // A second identical write changes nothing, and the value reads back.
      ASSERT_TRUE(platform::profile::WriteString(dir / "p.ini", c.section, c.key, c.value));
      EXPECT_EQ(dir.Read("p.ini"), c.expected);
      // The written value must read back even for the blank-padded section and key arguments.
      EXPECT_EQ(platform::profile::GetString(dir / "p.ini", c.section, c.key, "d"), c.value);
    }
  }
}

// A FIFO (or any file that is not a regular file) in a profile's place is
// unreadable: reads give the default at once and writes fail, where an open
// would otherwise wait for a writer for ever.
// (Linux only: Windows keeps no pipe in the file system.)
#ifndef _WIN32
TEST(ProfileFile, FifoInPlaceOfTheFileIsUnreadable) {
  kestra::test::TempDir dir;
  const std::string fifo = dir / "update.ini";
  // The path is quoted for the shell that std::system runs.
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
  EXPECT_EQ(platform::profile::GetString(fifo, "Setting", "Version", "0.0.0"), "0.0.0");
  EXPECT_FALSE(platform::profile::WriteString(fifo, "Setting", "Version", "1.0.0"));
  EXPECT_FALSE(platform::profile::DeleteSection(fifo, "Setting"));
  EXPECT_FALSE(platform::fs::IsRegularFile(fifo));
  // The failed write and delete must leave the FIFO in place rather than replace it with a regular
  // file.
  EXPECT_TRUE(platform::fs::Exists(fifo));  // left as it was
}
#endif

TEST(ProfileFile, WriteCreatesFileAndReadsBack) {
  kestra::test::TempDir dir;
  // The ".." goes through "sub", which is created next, so the file ends up directly in dir.
  std::string file = dir / "sub/../update.ini";
  platform::fs::MakeDirectories(dir / "sub");
  // With no file yet, the read gives the default.
  EXPECT_EQ(platform::profile::GetString(file, "Setting", "Version", "0.0.0"), "0.0.0");
  ASSERT_TRUE(platform::profile::WriteString(file, "Setting", "Version", "2.5.17"));
  ASSERT_TRUE(platform::profile::WriteString(file, "Other", "Key", "v"));
  EXPECT_EQ(platform::profile::GetString(file, "setting", "VERSION", "0.0.0"), "2.5.17");
  // Sections appear in the order they were first written, with the spelling of the first write,
  // even though the read used other letter case.
  EXPECT_EQ(dir.Read("update.ini"), "[Setting]\r\nVersion=2.5.17\r\n[Other]\r\nKey=v\r\n");
  // The write must leave no file of this name behind beside the profile.
  EXPECT_FALSE(dir.Exists("update.ini.kestra-new"));
}

TEST(ProfileFile, ReadOnlyFileIsNotRewritten) {
  kestra::test::TempDir dir;
  dir.Write("update.ini", "[Setting]\r\nmicrover=5\r\n");
  ASSERT_TRUE(platform::fs::SetReadOnly(dir / "update.ini", true));
  EXPECT_FALSE(platform::profile::WriteString(dir / "update.ini", "Setting", "MICROVER", "1"));
  // The failed write leaves the read-only file's bytes untouched.
  EXPECT_EQ(dir.Read("update.ini"), "[Setting]\r\nmicrover=5\r\n");
}

TEST(ProfileFile, WriteIntoMissingDirectoryFailsWithoutCreatingAnything) {
  kestra::test::TempDir dir;
  EXPECT_FALSE(platform::profile::WriteString(dir / "missing/update.ini", "S", "K", "v"));
  // A failed write creates no directories along the way.
  EXPECT_FALSE(dir.Exists("missing"));
}

}  // namespace
