/*
 * Tests the private temporary directory helpers. CheckDirectory sorts a path into private, open to
 * others, not a directory or missing, without following links. Directory uses TMPDIR when it is
 * private, and otherwise makes or reuses a kestra- directory under the given system directory,
 * refusing one that was replaced by a link or opened to others. WriteExecutable and
 * HoldsExecutable write and recognise an owner-only program file in such a directory, and refuse
 * links, directories, bad names and a file that is running. Each test works in a fresh TempDir
 * whose root SetUp limits to its owner.
 */
#include "platform/private_temp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/pipe_process.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace platform::private_temp {
namespace {

namespace sfs = std::filesystem;
using sfs::perms;

// replace sets exactly the given bits and clears all others.
void SetMode(const std::string& path, perms mode) {
  sfs::permissions(path, mode, sfs::perm_options::replace);
}

// symlink_status describes a link itself, not its target. The mask keeps only the permission bits,
// including sticky, set-user and set-group.
perms Mode(const std::string& path) {
  return sfs::symlink_status(path).permissions() & perms::mask;
}

class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override { SetMode(root_.path(), perms::owner_all); }
  kestra::test::TempDir root_;
};

TEST_F(PrivateTemp, CheckDirectoryTellsWhatIsWrong) {
  std::string mine = root_ / "mine";
  sfs::create_directory(mine);
  SetMode(mine, perms::owner_all);
  std::string open = root_ / "open";
  sfs::create_directory(open);
  SetMode(open, perms::all);
  std::string group = root_ / "group";
  sfs::create_directory(group);
  // Group write alone is enough to count as open to others.
  SetMode(group, perms::owner_all | perms::group_write);
  root_.Write("file", "x");
  sfs::create_directory_symlink(mine, root_ / "link");

  EXPECT_EQ(CheckDirectory(mine), DirectoryCheck::Private);
  EXPECT_EQ(CheckDirectory(open), DirectoryCheck::OpenToOthers);
  EXPECT_EQ(CheckDirectory(group), DirectoryCheck::OpenToOthers);
  EXPECT_EQ(CheckDirectory(root_ / "file"), DirectoryCheck::NotDirectory);
  // A link to a private directory is still not a directory, because links are not followed.
  EXPECT_EQ(CheckDirectory(root_ / "link"), DirectoryCheck::NotDirectory);
  EXPECT_EQ(CheckDirectory(root_ / "missing"), DirectoryCheck::Missing);
  EXPECT_EQ(CheckDirectory(""), DirectoryCheck::Missing);
}

TEST_F(PrivateTemp, PrivateTmpdirIsUsedAsItIs) {
  std::string tmpdir = root_ / "tmp";
  sfs::create_directory(tmpdir);
  SetMode(tmpdir, perms::owner_all);
  // The trailing slash in the TMPDIR value is dropped from the result, and the system directory is
  // never used.
  EXPECT_EQ(Directory((tmpdir + "/").c_str(), root_ / "system"), tmpdir);
}

TEST_F(PrivateTemp, SharedTmpdirFallsBackToOurOwnDirectory) {
  std::string shared = root_ / "shared";
  sfs::create_directory(shared);
  // World-writable with the sticky bit: a shared directory that does not count as private.
  SetMode(shared, perms::all | perms::sticky_bit);  // like /tmp
  // A shared, empty, unset (null) or missing TMPDIR all lead to the fallback under the system
  // directory.
  for (const char* env : {shared.c_str(), "", static_cast<const char*>(nullptr),
                          "/nonexistent/tmp"}) {
    auto dir = Directory(env, shared);
    ASSERT_TRUE(dir) << (env ? env : "(unset)");
    // rfind starting at position 0 is a prefix test: the result must start with shared +
    // "/kestra-".
    EXPECT_EQ(dir->rfind(shared + "/kestra-", 0), 0u) << *dir;
    EXPECT_EQ(Mode(*dir), perms::owner_all);
    EXPECT_EQ(CheckDirectory(*dir), DirectoryCheck::Private);
  }
}

TEST_F(PrivateTemp, PlantedOrOpenedFallbackDirectoryIsRefused) {
  std::string shared = root_ / "shared";
  sfs::create_directory(shared);
  // The first call creates the fallback directory; the later calls find it already there and must
  // check it again.
  auto dir = Directory(nullptr, shared);
  ASSERT_TRUE(dir);
  // Someone replaced it by a link to a directory they control.
  std::string elsewhere = root_ / "elsewhere";
  sfs::create_directory(elsewhere);
  SetMode(elsewhere, perms::owner_all);
  sfs::remove(*dir);
  sfs::create_directory_symlink(elsewhere, *dir);
  EXPECT_FALSE(Directory(nullptr, shared));
  // Or it is open to everybody.
  sfs::remove(*dir);
  sfs::create_directory(*dir);
  SetMode(*dir, perms::all);
  EXPECT_FALSE(Directory(nullptr, shared));
}

TEST_F(PrivateTemp, WriteExecutableWritesARunnableFileOfOurs) {
  std::string dir = root_ / "bin";
  sfs::create_directory(dir);
  SetMode(dir, perms::owner_all);
  // A name with non-ASCII characters and several dots is passed to the file system as it is.
  const std::string name = "Korvel下载器-Vandor-1.0.exe";
  ASSERT_TRUE(WriteExecutable(dir, name, "#!/bin/sh\nexit 7\n"));
  std::string path = dir + "/" + name;
  EXPECT_EQ(Mode(path), perms::owner_all);
  auto pid = pipe_process::StartHidden({path}, {});
  ASSERT_TRUE(pid);
  // Exit code 7 comes from the script itself, so the file was written with its content and is
  // runnable.
  EXPECT_EQ(process::Wait(*pid, 10000), 7);
  // Rewritten in place: shorter content leaves nothing of the old one.
  ASSERT_TRUE(WriteExecutable(dir, name, "#!/bin/sh\nexit 3\n#"));
  std::string content;
  ASSERT_TRUE(fs::ReadWholeFile(path, content));
  // The whole file is read back and must equal the new content exactly, with no bytes of the old
  // file left over.
  EXPECT_EQ(content, "#!/bin/sh\nexit 3\n#");
}

TEST_F(PrivateTemp, LinkAtTheFileNameIsNeverFollowed) {
  std::string dir = root_ / "bin";
  sfs::create_directory(dir);
  SetMode(dir, perms::owner_all);
  root_.Write("victim", "precious");
  sfs::create_symlink(root_ / "victim", dir + "/core.exe");
  int error = 0;
  EXPECT_FALSE(WriteExecutable(dir, "core.exe", "payload", &error));
  // The link at the file name fails with ELOOP, and the file it points to keeps its content.
  EXPECT_EQ(error, ELOOP);
  EXPECT_EQ(root_.Read("victim"), "precious");
  // A directory in the way is refused as well.
  sfs::create_directory(dir + "/sub.exe");
  EXPECT_FALSE(WriteExecutable(dir, "sub.exe", "payload", &error));
}

// Only a program of ours with exactly the bytes and mode it would be written
// with counts as already there; anything else is written (or refused) anew.
TEST_F(PrivateTemp, HoldsExecutableOnlyForTheSameProgramOfOurs) {
  std::string dir = root_ / "bin";
  sfs::create_directory(dir);
  SetMode(dir, perms::owner_all);
  const std::string program = "#!/bin/sh\nexit 7\n";
  EXPECT_FALSE(HoldsExecutable(dir, "core.exe", program));  // nothing there yet
  ASSERT_TRUE(WriteExecutable(dir, "core.exe", program));
  EXPECT_TRUE(HoldsExecutable(dir, "core.exe", program));
  EXPECT_FALSE(HoldsExecutable(dir, "core.exe", program + "#"));             // longer
  EXPECT_FALSE(HoldsExecutable(dir, "core.exe", "#!/bin/sh\nexit 8\n"));  // same size, other bytes
  SetMode(dir + "/core.exe", perms::owner_read | perms::owner_write);
  // The bytes still match, but a file that is not executable does not count.
  EXPECT_FALSE(HoldsExecutable(dir, "core.exe", program));  // not runnable as written
  root_.Write("planted", program);
  SetMode(root_ / "planted", perms::owner_all);
  sfs::create_symlink(root_ / "planted", dir + "/link.exe");
  EXPECT_FALSE(HoldsExecutable(dir, "link.exe", program));  // a link is never followed
  SetMode(dir + "/core.exe", perms::owner_all);
  // Restoring the mode makes the same file count again, so the refusals above came from the mode
  // alone.
  ASSERT_TRUE(HoldsExecutable(dir, "core.exe", program));
  SetMode(dir, perms::owner_all | perms::group_write);
  EXPECT_FALSE(HoldsExecutable(dir, "core.exe", program));  // a directory others may write
}

TEST_F(PrivateTemp, DirectoryOpenToOthersOrBadNamesAreRefused) {
  std::string open = root_ / "open";
  sfs::create_directory(open);
  SetMode(open, perms::all);
  int error = 0;
  EXPECT_FALSE(WriteExecutable(open, "core.exe", "x", &error));
  // EPERM, and nothing is created in the open directory.
  EXPECT_EQ(error, EPERM);
  EXPECT_FALSE(sfs::exists(open + "/core.exe"));
  std::string mine = root_ / "mine";
  sfs::create_directory(mine);
  SetMode(mine, perms::owner_all);
  // Empty, dot, dot-dot and names containing a slash are all refused; the next check makes sure
  // nothing escaped into the parent.
  for (const char* bad : {"", ".", "..", "../escape.exe", "a/b"}) {
    EXPECT_FALSE(WriteExecutable(mine, bad, "x", &error)) << bad;
  }
  EXPECT_FALSE(sfs::exists(root_ / "escape.exe"));
}

TEST_F(PrivateTemp, ProgramThatRunsFromTheFileCannotBeRewritten) {
  std::string dir = root_ / "bin";
  sfs::create_directory(dir);
  SetMode(dir, perms::owner_all);
  std::string sleeper;
  // A real binary is needed, because the system refuses writes only to a file that is being
  // executed.
  ASSERT_TRUE(fs::ReadWholeFile("/bin/sleep", sleeper));
  ASSERT_TRUE(WriteExecutable(dir, "sleeper", sleeper));
  auto pid = pipe_process::StartHidden({dir + "/sleeper", "30"}, {});
  ASSERT_TRUE(pid);
  int error = 0;
  EXPECT_FALSE(WriteExecutable(dir, "sleeper", sleeper, &error));
  // While the copy runs, rewriting it fails with ETXTBSY.
  EXPECT_EQ(error, ETXTBSY);
  process::Kill(*pid);
  process::Wait(*pid, 10000);
  // Once the process is killed and reaped, the same file can be written again.
  EXPECT_TRUE(WriteExecutable(dir, "sleeper", sleeper));
}

}  // namespace
}  // namespace platform::private_temp
