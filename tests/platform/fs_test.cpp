#include "platform/file_stream.h"
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using namespace platform::fs;

TEST(FsPath, NativePathTurnsBackslashesAndCollapsesRuns) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
#ifdef _WIN32
      // Windows takes "\\" and keeps a UNC name's leading pair; a GBK trail
      // byte 0x5C ("\\" in "\xB1\x5C") is part of its character, never a
      // separator.
      {"D:\\Games\\Vandor/", "D:\\Games\\Vandor\\"},
      {"C:/inst//Log//kestra.log", "C:\\inst\\Log\\kestra.log"},
      {"C:/inst/\\hdres\\res.ini", "C:\\inst\\hdres\\res.ini"},
      {"\\\\server\\share\\\\f", "\\\\server\\share\\f"},
      {"C:\\\xB1\x5C\\f", "C:\\\xB1\x5C\\f"},
#else
      {"D:\\Games\\Vandor/", "D:/Games/Vandor/"},
      {"/tmp/inst//Log//kestra.log", "/tmp/inst/Log/kestra.log"},
      {"/tmp/inst/\\hdres\\res.ini", "/tmp/inst/hdres/res.ini"},
#endif
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(NativePath(c.in), c.out) << c.in;
}

TEST(FsFiles, DoubledAndMixedSeparatorsReachTheSameFile) {
  kestra::test::TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.path() + "//a.txt", "x"));
  std::string back = dir.path() + "\\a.txt";
  EXPECT_TRUE(IsRegularFile(back));
  EXPECT_EQ(FileSize(back).value_or(0), 1u);
}

TEST(FsFiles, CopyMoveRemove) {
  kestra::test::TempDir dir;
  dir.Write("a/b/c.txt", "hello");
  EXPECT_TRUE(CopyFile(dir / "a/b/c.txt", dir / "copy.txt", true));
  EXPECT_FALSE(CopyFile(dir / "a/b/c.txt", dir / "copy.txt", true));
  EXPECT_EQ(dir.Read("copy.txt"), "hello");
  EXPECT_FALSE(MoveFile(dir / "copy.txt", dir / "a/b/c.txt", false));
  EXPECT_TRUE(MoveFile(dir / "copy.txt", dir / "a/b/c.txt", true));
  EXPECT_FALSE(dir.Exists("copy.txt"));
  EXPECT_TRUE(RemoveTree(dir / "a"));
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_TRUE(RemoveTree(dir / "never-there"));
}

TEST(FsFiles, ReadWholeFileRefusesWhatIsTooLarge) {
  kestra::test::TempDir dir;
  dir.Write("f", std::string(100, 'z'));
  std::string out;
  EXPECT_FALSE(ReadWholeFile(dir / "f", out, 99));
  EXPECT_TRUE(ReadWholeFile(dir / "f", out, 100));
  EXPECT_EQ(out.size(), 100u);
}

// Opening never waits: a FIFO with no writer (and any other file that is not
// a regular file) is refused at once by every way of opening for reading.
// (Linux only: Windows keeps no pipe in the file system.)
#ifndef _WIN32
TEST(FsFiles, FifoIsRefusedWithoutWaiting) {
  kestra::test::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
  std::string text = "stale";
  EXPECT_FALSE(platform::fs::ReadWholeFile(fifo, text));
  EXPECT_EQ(text, "");
  for (auto access : {platform::fs::Access::Read, platform::fs::Access::ReadWrite}) {
    platform::fs::File f;
    EXPECT_FALSE(f.Open(fifo, access, platform::fs::Disposition::OpenExisting));
    EXPECT_EQ(f.last_open_error(), platform::fs::OpenError::Denied);
  }
  EXPECT_FALSE(platform::fs::CopyFile(fifo, dir / "copy", false));
  EXPECT_FALSE(dir.Exists("copy"));
  EXPECT_EQ(platform::fs::OpenReadStream(fifo), nullptr);
  // A regular file still opens as a stream that reads normally.
  dir.Write("plain", "abc");
  std::FILE* stream = platform::fs::OpenReadStream(dir / "plain");
  ASSERT_NE(stream, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, stream), 3u);
  EXPECT_EQ(std::string(buffer), "abc");
  std::fclose(stream);
  EXPECT_EQ(platform::fs::OpenReadStream(dir / "missing"), nullptr);
  EXPECT_EQ(platform::fs::OpenReadStream(dir.path()), nullptr);  // a directory
}
#endif

// (Linux only for now: Wine makes its symbolic links without the reparse
// point Windows gives them, so the Windows layer's link checks cannot be
// shown under Wine.)
#ifndef _WIN32
TEST(FsLinks, AHardLinkNamesTheSameFileAndASymbolicLinkStaysOne) {
  kestra::test::TempDir dir;
  dir.Write("a.txt", "contents");
  ASSERT_TRUE(MakeHardLink(dir / "a.txt", dir / "b.txt"));
  ASSERT_TRUE(IdentityOf(dir / "a.txt").has_value());
  EXPECT_EQ(IdentityOf(dir / "a.txt"), IdentityOf(dir / "b.txt"));
  EXPECT_EQ(dir.Read("b.txt"), "contents");
  EXPECT_FALSE(MakeHardLink(dir / "a.txt", dir / "b.txt"));  // exists already
  EXPECT_FALSE(MakeHardLink(dir / "missing", dir / "c.txt"));
  // A symbolic link is linked as itself, never what it points at.
  ASSERT_TRUE(MakeLink(dir / "a.txt", dir / "sym"));
  ASSERT_TRUE(MakeHardLink(dir / "sym", dir / "sym2"));
  EXPECT_TRUE(IsLink(dir / "sym2"));
}

TEST(FsLinks, LinksAreToldApartAndNeverFollowed) {
  kestra::test::TempDir dir;
  dir.Write("root/real/f.txt", "f");
  dir.Write("outside/g.txt", "g");
  ASSERT_TRUE(MakeLink(dir / "outside", dir / "root/out"));
  ASSERT_TRUE(MakeLink(dir / "outside/g.txt", dir / "root/real/g.txt"));
  EXPECT_FALSE(MakeLink(dir / "outside", dir / "root/out"));  // exists already
  EXPECT_TRUE(IsLink(dir / "root/out"));
  EXPECT_FALSE(IsLink(dir / "root/real"));
  EXPECT_FALSE(IsLink(dir / "root/missing"));
  struct {
    const char* relative;
    bool inside;
  } cases[] = {
      {"real/f.txt", true},      {"real\\new/deeper/x", true}, {"missing/x", true},
      {"out/g.txt", false},      {"out\\new.txt", false},      {"real/g.txt", false},
      {"real//g.txt", false},    {"out", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoLinkBelow(dir / "root", c.relative), c.inside) << c.relative;
  // MakeNewDirectory says whether this call made the folder.
  EXPECT_TRUE(MakeNewDirectory(dir / "fresh"));
  EXPECT_FALSE(MakeNewDirectory(dir / "fresh"));
  EXPECT_FALSE(MakeNewDirectory(dir / "root/out"));
}
#endif

// Whole or as it was: the new contents go beside the file first, a file
// left there by a killed run (or a link put there) is replaced rather than
// written through, and without replace an existing file stays untouched.
TEST(FsFiles, WriteFileDurablyReplacesWholeOrRefuses) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file yet
    bool stale_fresh;      // a ".new" left by a killed run
    bool link_as_fresh;    // a link where the ".new" goes
    bool replace;
    bool ok;
    const char* after;
  } cases[] = {
      {"new file", nullptr, false, false, false, true, "data"},
      {"existing, no replace", "old", false, false, false, false, "old"},
      {"existing, replace", "old", false, false, true, true, "data"},
      {"stale fresh file", nullptr, true, false, false, true, "data"},
      {"link as fresh file", "old", false, true, true, true, "data"},
  };
  for (const Case& c : cases) {
    kestra::test::TempDir dir;
    dir.Write("outside.txt", "outside");
    if (c.existing != nullptr) dir.Write("sub/j.txt", c.existing);
    if (c.stale_fresh) dir.Write("sub/j.txt.new", "half written by a killed run");
    if (c.link_as_fresh) {
      ASSERT_TRUE(MakeDirectories(dir / "sub"));
      ASSERT_TRUE(MakeLink(dir / "outside.txt", dir / "sub/j.txt.new"));
    }
    ASSERT_TRUE(MakeDirectories(dir / "sub"));
    EXPECT_EQ(WriteFileDurably(dir / "sub\\j.txt", "data", c.replace), c.ok) << c.name;
    EXPECT_EQ(dir.Read("sub/j.txt"), c.after) << c.name;
    EXPECT_EQ(dir.Read("outside.txt"), "outside") << c.name;
    EXPECT_FALSE(dir.Exists("sub/j.txt.new")) << c.name;
  }
}

TEST(FsFiles, ListDirectoryNamesFilesAndFolders) {
  kestra::test::TempDir dir;
  dir.Write("f.txt", "");
  MakeDirectory(dir / "sub");
  auto entries = ListDirectory(dir.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) EXPECT_EQ(e.is_directory, e.name == "sub");
  EXPECT_FALSE(ListDirectory(dir / "missing").has_value());
}

TEST(FsFiles, DispositionsAndLength) {
  kestra::test::TempDir dir;
  File f;
  EXPECT_FALSE(f.Open(dir / "n", Access::Read, Disposition::OpenExisting));
  EXPECT_EQ(f.last_open_error(), OpenError::NotFound);
  ASSERT_TRUE(f.Open(dir / "n", Access::ReadWrite, Disposition::CreateNew));
  EXPECT_TRUE(f.WriteAll("0123456789"));
  EXPECT_TRUE(f.SetLength(4));
  EXPECT_EQ(f.Size().value_or(-1), 4);
  f.Close();
  EXPECT_FALSE(f.Open(dir / "n", Access::Write, Disposition::CreateNew));
  EXPECT_EQ(f.last_open_error(), OpenError::Exists);
  ASSERT_TRUE(f.Open(dir / "n", Access::Read, Disposition::OpenExisting));
  char buffer[8] = {};
  EXPECT_TRUE(f.Seek(2));
  EXPECT_EQ(f.Read(buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "23");
}

// Two openers of one file: does the second get in, given what the first
// holds and lets others do?
struct ShareCase {
  Access first_access;
  Share first_share;
  Access second_access;
  Share second_share;
  bool second_opens;
};

TEST(FsSharing, RulesHoldBetweenOpeners) {
  const ShareCase cases[] = {
      {Access::Read, Share::ReadWrite, Access::ReadWrite, Share::ReadWrite, true},
      {Access::Read, Share::Read, Access::Read, Share::Read, true},  // two readers that deny writing
      {Access::Read, Share::Read, Access::Write, Share::ReadWrite, false},
      {Access::Read, Share::None, Access::Read, Share::ReadWrite, false},
      {Access::Write, Share::None, Access::Read, Share::ReadWrite, false},
      {Access::Write, Share::Read, Access::Read, Share::ReadWrite, true},
      {Access::Write, Share::Read, Access::Read, Share::Read, false},  // second denies the first's writing
      {Access::ReadWrite, Share::ReadWrite, Access::Read, Share::None, false},
      {Access::Write, Share::ReadWrite, Access::Write, Share::ReadWrite, true},
  };
  kestra::test::TempDir dir;
  dir.Write("shared", "data");
  int i = 0;
  for (const auto& c : cases) {
    File first, second;
    ASSERT_TRUE(first.Open(dir / "shared", c.first_access, Disposition::OpenExisting, c.first_share)) << i;
    bool opened = second.Open(dir / "shared", c.second_access, Disposition::OpenExisting, c.second_share);
    EXPECT_EQ(opened, c.second_opens) << "case " << i;
    if (!opened) {
      EXPECT_EQ(second.last_open_error(), OpenError::SharingViolation) << i;
    }
    first.Close();
    if (!opened) {
      EXPECT_TRUE(second.Open(dir / "shared", c.second_access, Disposition::OpenExisting, c.second_share))
          << "released after close, case " << i;
    }
    ++i;
  }
}

TEST(FsSharing, RefusedOpenDoesNotTruncate) {
  kestra::test::TempDir dir;
  dir.Write("keep", "precious");
  File holder;
  ASSERT_TRUE(holder.Open(dir / "keep", Access::Read, Disposition::OpenExisting, Share::Read));
  File writer;
  EXPECT_FALSE(writer.Open(dir / "keep", Access::Write, Disposition::CreateAlways));
  EXPECT_EQ(dir.Read("keep"), "precious");
}

TEST(FsSpace, FreeSpaceAndTemp) {
  EXPECT_TRUE(FreeSpace(TempDirectory()).has_value());
  std::string made = MakeTempDirectory("kestra-fs-");
  ASSERT_FALSE(made.empty());
  EXPECT_TRUE(IsDirectory(made));
  EXPECT_TRUE(RemoveTree(made));
}

// A file's space is its folder's; a place that does not exist has none that
// can be told.
TEST(FsSpace, FreeSpaceOfAFileAndOfAMissingPlace) {
  kestra::test::TempDir dir;
  dir.Write("file.bin", "x");
  EXPECT_TRUE(FreeSpace(dir.path()).has_value());
  EXPECT_TRUE(FreeSpace(dir / "file.bin").has_value());
  EXPECT_FALSE(FreeSpace(dir / "missing").has_value());
  EXPECT_FALSE(FreeSpace(dir / "missing/deeper").has_value());
}

TEST(FsSpace, SameVolume) {
  kestra::test::TempDir dir;
  EXPECT_TRUE(SameVolume(dir.path(), TempDirectory()));
  EXPECT_FALSE(SameVolume(dir.path(), "/proc"));
  EXPECT_FALSE(SameVolume(dir / "missing", dir.path()));
}

TEST(FsSync, FilesAndFoldersCanBeMadeDurable) {
  kestra::test::TempDir dir;
  dir.Write("a/b.txt", "x");
  EXPECT_TRUE(SyncFile(dir / "a/b.txt"));
  EXPECT_TRUE(SyncDirectory(dir / "a"));
  EXPECT_FALSE(SyncFile(dir / "a/missing.txt"));
  EXPECT_FALSE(SyncDirectory(dir / "a/b.txt"));  // not a folder
  ASSERT_TRUE(MakeLink(dir / "a", dir / "link"));
  EXPECT_FALSE(SyncDirectory(dir / "link"));  // never through a link
}

}  // namespace
