// The copies taken before a package is applied, with packages made by
// kestra-pack in temporary directories.
#include "updater/app/package_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/patch/patch_fixture.h"
#include "updater/config/settings.h"

namespace kestra::app {
namespace {

using test::TempDir;

PackageTouch Touching(std::vector<std::string> names) {
  PackageTouch touch;
  touch.names = std::move(names);
  touch.readable = true;
  return touch;
}

int RunProgram(const std::vector<std::string>& argv) {
  auto pid = platform::process::Start(argv, {});
  if (!pid) return -1;
  return platform::process::Wait(*pid, 60000).value_or(-1);
}

TEST(PackageGuard, NamesEverythingAPackageTouches) {
  TempDir dir;
  dir.Write("old/res/a.txt", "old a");
  dir.Write("old/res/gone.txt", "to be deleted");
  dir.Write("old/bin/same.dat", "unchanged");
  dir.Write("new/res/a.txt", "new a");
  dir.Write("new/bin/same.dat", "unchanged");
  dir.Write("new/res/added.txt", "added");
  // The moved file lies at its destination folder in the new tree.
  dir.Write("new/moved/res/m.txt", "moved");
  dir.Write("moves.txt", "res/m.txt >> moved\n");
  platform::fs::MakeDirectories(dir / "dl");
  ASSERT_EQ(RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-pack", "make", "--old", dir / "old", "--new",
                        dir / "new", "--version", "1.0.5", "--move-list", dir / "moves.txt", "-o",
                        dir / "dl/patch1.0.5.tq"}),
            0);
  const PackageTouch touch = PackageGuard::Touched(config::ParseVersion("1.0.5"), "patch1.0.5.tq", dir / "dl");
  EXPECT_TRUE(touch.readable);
  // The files it writes, with their lengths.
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"res/a.txt", 5}, {"res/added.txt", 5}})
    EXPECT_TRUE(std::find(touch.writes.begin(), touch.writes.end(), std::make_pair(name, size)) !=
                touch.writes.end())
        << name;
  std::vector<std::string> names = touch.names;
  std::sort(names.begin(), names.end());
  for (const char* expected : {"res/a.txt", "res/added.txt", "res/gone.txt", "res/m.txt", "moved/res/m.txt"})
    EXPECT_TRUE(std::find(names.begin(), names.end(), expected) != names.end()) << expected;
  EXPECT_TRUE(std::find(names.begin(), names.end(), "bin/same.dat") == names.end());

  // A package that cannot be read names nothing, says why, and is never
  // guarded (so never applied).
  for (const char* file : {"missing.tq", "patch1.0.6.tq"}) {
    dir.Write("dl/patch1.0.6.tq", "not a package");
    const PackageTouch bad = PackageGuard::Touched(config::ParseVersion("1.0.6"), file, dir / "dl");
    EXPECT_FALSE(bad.readable) << file;
    EXPECT_TRUE(bad.names.empty()) << file;
    EXPECT_FALSE(bad.error_text.empty()) << file;
    PackageGuard guard(dir / "inst/", dir / "dl");
    EXPECT_EQ(guard.Save(bad), GuardResult::Unreadable) << file;
    EXPECT_FALSE(guard.JournalPending());
  }
}

// Names the players' file system takes for one file (case, trailing dots
// and spaces) are one file to save: named once, in the first spelling.
TEST(PackageGuard, NamesOfOneFileAreSavedOnce) {
  TempDir dir;
  platform::fs::MakeDirectories(dir / "dl");
  const std::uint32_t version = config::ParseVersion("1.0.5");
  patch::test::WritePackage(dir / "dl/patch1.0.5.tq", version,
                            patch::test::Addf("res/a.txt", "a") + patch::test::Addf("RES/A.TXT.", "b") +
                                patch::test::Addf("del_list.txt", "res\\a.txt \nres/b.txt\n") +
                                patch::test::Addf("move_list.txt", "Res/B.txt >> x\n") + patch::test::kTrailer4);
  const PackageTouch touch = PackageGuard::Touched(version, "patch1.0.5.tq", dir / "dl");
  ASSERT_TRUE(touch.readable) << touch.error_text;
  EXPECT_EQ(touch.names, (std::vector<std::string>{"res/a.txt", "res/b.txt", "x/Res/B.txt"}));
}

TEST(PackageGuard, RestorePutsTheInstallationBack) {
  TempDir dir;
  dir.Write("inst/res/a.txt", "a before");
  dir.Write("inst/res/keep.txt", "not named");
  dir.Write("inst/res/dir.txt/inside", "a folder where a file is named");
  const std::string root = dir / "inst/";
  PackageGuard guard(root, dir / "dl");
  ASSERT_EQ(guard.Save(Touching({"res/a.txt", "res/new.txt", "res/dir.txt", "deep/er/x.bin"})),
            GuardResult::Saved);
  EXPECT_TRUE(guard.JournalPending());

  // What a failing package leaves behind.
  dir.Write("inst/res/a.txt", "a half written");
  dir.Write("inst/res/new.txt", "created");
  dir.Write("inst/deep/er/x.bin", "created deep");
  platform::fs::RemoveFile(dir / "inst/res/keep.txt");
  dir.Write("inst/res/keep.txt", "not named");

  ASSERT_TRUE(guard.Restore());
  EXPECT_EQ(dir.Read("inst/res/a.txt"), "a before");
  EXPECT_FALSE(dir.Exists("inst/res/new.txt"));
  EXPECT_FALSE(dir.Exists("inst/deep/er/x.bin"));
  EXPECT_EQ(dir.Read("inst/res/dir.txt/inside"), "a folder where a file is named");
  EXPECT_EQ(dir.Read("inst/res/keep.txt"), "not named");
  EXPECT_FALSE(dir.Exists("dl/rollback"));
  EXPECT_FALSE(guard.JournalPending());

  // After a success the journal and the copies go.
  ASSERT_EQ(guard.Save(Touching({"res/a.txt"})), GuardResult::Saved);
  EXPECT_TRUE(dir.Exists("dl/rollback/res/a.txt"));
  guard.Commit();
  EXPECT_FALSE(guard.JournalPending());
  EXPECT_FALSE(dir.Exists("dl/rollback"));
  EXPECT_EQ(dir.Read("inst/res/a.txt"), "a before");
}

// The copies folder holds only what a guard wrote and named in its table:
// copies a killed run left are removed by the next guard, anything else
// stays, and a file in the place of a copy is never replaced.
TEST(PackageGuard, RemovesOnlyTheCopiesItWrote) {
  TempDir dir;
  dir.Write("inst/res/a.txt", "a before");
  dir.Write("inst/res/b.txt", "b before");
  dir.Write("dl/rollback/res/a.txt", "left by a killed run");
  dir.Write("dl/rollback/checkinfo.lst", "res/a.txt 0\r\n");
  dir.Write("dl/rollback/notes/mine.txt", "someone else's");
  const std::string root = dir / "inst/";
  PackageGuard guard(root, dir / "dl");
  ASSERT_EQ(guard.Save(Touching({"res/a.txt"})), GuardResult::Saved);
  EXPECT_EQ(dir.Read("dl/rollback/res/a.txt"), "a before");
  guard.Commit();
  EXPECT_FALSE(dir.Exists("dl/rollback/res"));
  EXPECT_FALSE(dir.Exists("dl/rollback/checkinfo.lst"));
  EXPECT_EQ(dir.Read("dl/rollback/notes/mine.txt"), "someone else's");

  dir.Write("dl/rollback/res/b.txt", "in the way");
  EXPECT_EQ(guard.Save(Touching({"res/a.txt", "res/b.txt"})), GuardResult::Failed);
  EXPECT_FALSE(guard.JournalPending());
  EXPECT_EQ(dir.Read("dl/rollback/res/b.txt"), "in the way");
  EXPECT_FALSE(dir.Exists("dl/rollback/res/a.txt"));  // the copy it made went again
  EXPECT_EQ(dir.Read("dl/rollback/notes/mine.txt"), "someone else's");
}

// A run killed while its package was half applied: the next start rolls the
// package back from the journal, then the copies and the journal go; while a
// journal cannot be carried out, no other package is guarded.
TEST(PackageGuard, TheNextStartRollsBackAHalfAppliedPackage) {
  TempDir dir;
  dir.Write("inst/res/a.txt", "a before");
  dir.Write("inst/update.ini", "[Setting]\r\nVersion=1.0.4\r\n");
  const std::string root = dir / "inst/";
  {
    PackageGuard killed(root, dir / "dl");
    ASSERT_EQ(killed.Save(Touching({"res/a.txt", "res/new.txt", "update.ini"})), GuardResult::Saved);
    dir.Write("inst/res/a.txt", "a half");
    dir.Write("inst/res/new.txt", "new");
    dir.Write("inst/update.ini", "[Setting]\r\nVersion=1.0.5\r\n");
  }  // killed: nothing more runs

  PackageGuard next(root, dir / "dl");
  EXPECT_EQ(next.Save(Touching({"res/a.txt"})), GuardResult::Failed);  // not before the rollback
  ASSERT_TRUE(next.Recover());
  EXPECT_EQ(dir.Read("inst/res/a.txt"), "a before");
  EXPECT_FALSE(dir.Exists("inst/res/new.txt"));
  EXPECT_EQ(dir.Read("inst/update.ini"), "[Setting]\r\nVersion=1.0.4\r\n");
  EXPECT_FALSE(next.JournalPending());
  EXPECT_FALSE(dir.Exists("dl/rollback"));
  EXPECT_TRUE(next.Recover());  // nothing left to do

  // A journal that is not whole is not ours: nothing is touched.
  dir.Write("dl/rollback.journal", "kestra rollback journal 1\nF res/a.txt\n");
  dir.Write("inst/res/a.txt", "a now");
  EXPECT_FALSE(next.Recover());
  EXPECT_EQ(dir.Read("inst/res/a.txt"), "a now");
}

// Nothing is copied, restored or removed through a link that leaves the
// installation.
TEST(PackageGuard, LinksAreNeverFollowed) {
  TempDir dir;
  dir.Write("outside/a.txt", "outside a");
  dir.Write("inst/res/keep.txt", "keep");
  ASSERT_TRUE(platform::fs::MakeLink(dir / "outside", dir / "inst/linked"));
  const std::string root = dir / "inst/";
  PackageGuard guard(root, dir / "dl");
  ASSERT_EQ(guard.Save(Touching({"linked/a.txt", "linked/b.txt", "res/keep.txt"})), GuardResult::Saved);
  EXPECT_FALSE(dir.Exists("dl/rollback/linked/a.txt"));
  dir.Write("outside/b.txt", "made outside by someone else");
  ASSERT_TRUE(guard.Restore());
  EXPECT_EQ(dir.Read("outside/a.txt"), "outside a");
  EXPECT_EQ(dir.Read("outside/b.txt"), "made outside by someone else");
}

}  // namespace
}  // namespace kestra::app
