#include "updater/patch/backup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/patch/patch_fixture.h"
#include "updater/patch/apply_package.h"
#include "tests/support/wait_until.h"

namespace kestra::patch {
namespace {

using test::Addf;
using test::Modi;
using test::Record;

constexpr std::uint32_t kVersion = 0x01000003;  // 1.0.3
constexpr int kMicro = 2;

// A child process that holds one installed file with no sharing.
class LockHolder {
 public:
  LockHolder(const std::string& file, const std::string& flags)
      : ready_(flags + ".ready"), release_(flags + ".release") {
    const auto pid = platform::process::Start(
        {std::string(KESTRA_TEST_BIN_DIR) + "/patch_lock_holder", file, ready_, release_});
    EXPECT_TRUE(pid.has_value());
    pid_ = pid.value_or(0);
    kestra::test::WaitUntil([&] { return platform::fs::Exists(ready_); });
    EXPECT_TRUE(platform::fs::Exists(ready_)) << "the lock holder did not start";
  }
  ~LockHolder() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    platform::fs::WriteWholeFile(release_, "go");
    EXPECT_EQ(platform::process::Wait(pid_, 10000), 0);
  }

 private:
  std::string ready_, release_;
  platform::process::Pid pid_ = 0;
  bool released_ = false;
};

class BackupTest : public ::testing::Test {
 protected:
  BackupTest()
      : log_(dir_.path()), manager_(dir_ / "inst/", dir_ / "dl") {
    platform::fs::MakeDirectories(dir_ / "dl");
    Install("a.dat", "old a");
    Install("sub/b.dat", "old b");
    Install("with space.dat", "old s");
    Install("untouched.dat", "u");
    manager_.set_wait([this](std::uint32_t ms) {
      waits_.push_back(ms);
      if (on_wait_) on_wait_(static_cast<int>(waits_.size()));
    });
  }

  void Install(std::string_view name, std::string_view content) const {
    dir_.Write("inst/" + std::string(name), content);
  }
  std::string Installed(std::string_view name) const {
    return dir_.Read("inst/" + std::string(name));
  }
  std::string Root() const { return dir_ / "inst/"; }

  // The micro patch: edits a.dat, replaces sub/b.dat and the spaced name,
  // adds new.dat, deletes untouched.dat.
  void WriteMicroPatch(const std::string& extra = "") const {
    test::WritePackage(dir_ / ("dl/" + PackageFileName(kVersion, kMicro)), kVersion,
                       Modi("a.dat", 5, Record(0, "NEW")) + Addf("sub/b.dat", "new b") +
                           Addf("with space.dat", "new s") + Addf("new.dat", "added") +
                           Addf("del_list.txt", "untouched.dat\n") + extra + test::kTrailer4);
  }
  void ApplyMicroPatch() const {
    InstallState state;
    state.update_version = kVersion;
    state.micro_argument = kMicro;
    test::FakeUi ui;
    PackageApplier applier(ui, state);
    ASSERT_TRUE(applier.ApplyPackage(PackageFileName(kVersion, kMicro), kVersion, dir_ / "dl",
                                     Root()));
  }
  void BackUpAndApply() {
    WriteMicroPatch();
    ASSERT_TRUE(manager_.BackupForMicroPatch(kVersion, kMicro));
    ApplyMicroPatch();
    ASSERT_EQ(Installed("a.dat"), "NEW a");
  }
  void ExpectMicroPatchState() const {
    EXPECT_EQ(Installed("a.dat"), "NEW a");
    EXPECT_EQ(Installed("sub/b.dat"), "new b");
  }
  void ExpectRestored() const {
    EXPECT_EQ(Installed("a.dat"), "old a");
    EXPECT_EQ(Installed("sub/b.dat"), "old b");
    EXPECT_FALSE(dir_.Exists("inst/kestra-backup"));
    EXPECT_FALSE(dir_.Exists("inst/kestra-restore"));
  }
  void ExpectBackupIntact() const {
    EXPECT_EQ(dir_.Read("inst/kestra-backup/a.dat"), "old a");
    EXPECT_EQ(dir_.Read("inst/kestra-backup/sub/b.dat"), "old b");
    EXPECT_TRUE(dir_.Exists("inst/kestra-backup/checkinfo.lst"));
  }

  kestra::test::TempDir dir_;
  test::LogCapture log_;
  BackupManager manager_;
  std::vector<std::uint32_t> waits_;
  std::function<void(int)> on_wait_;
};

TEST_F(BackupTest, BackupThenRestoreBringsTheOldFilesBack) {
  BackUpAndApply();
  EXPECT_EQ(dir_.Read("inst/kestra-backup/checkinfo.lst"),
            "a.dat 5\r\nsub/b.dat 5\r\nwith space.dat 5\r\n");
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup/new.dat"));  // nothing to save for an added file
  EXPECT_FALSE(dir_.Exists("inst/untouched.dat"));

  ASSERT_TRUE(manager_.RestoreBackup());
  ExpectRestored();
  EXPECT_EQ(Installed("with space.dat"), "new s");  // dropped when the table was read
  EXPECT_EQ(Installed("new.dat"), "added");         // added files stay
  EXPECT_TRUE(waits_.empty());
}

TEST_F(BackupTest, BackupRefusals) {
  EXPECT_FALSE(manager_.BackupForMicroPatch(kVersion, 0));
  EXPECT_TRUE(log_.Contains("子版本不匹配"));
  EXPECT_FALSE(manager_.BackupForMicroPatch(kVersion, kMicro));  // no package
  EXPECT_TRUE(log_.Contains("获取备份文件列表失败"));
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup"));
}

TEST_F(BackupTest, FailedCopyRemovesTheBackup) {
  platform::fs::MakeDirectories(dir_ / "inst/adir");
  WriteMicroPatch(Addf("adir", "a directory in the installation"));
  EXPECT_FALSE(manager_.BackupForMicroPatch(kVersion, kMicro));
  EXPECT_TRUE(log_.Contains("备份文件失败"));
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup"));
}

TEST_F(BackupTest, UnsafeAndRepeatedNamesAreNotSaved) {
  dir_.Write("outside.dat", "outside");
  WriteMicroPatch(Addf("../outside.dat", "x") + Modi("a.dat", 5, ""));
  ASSERT_TRUE(manager_.BackupForMicroPatch(kVersion, kMicro));
  EXPECT_EQ(dir_.Read("inst/kestra-backup/checkinfo.lst"),
            "a.dat 5\r\nsub/b.dat 5\r\nwith space.dat 5\r\n");
  EXPECT_TRUE(log_.Contains("备份文件名不合法，已跳过：../outside.dat"));
  EXPECT_FALSE(dir_.Exists("inst/outside.dat"));  // where "kestra-backup/../outside.dat" would land
}

TEST_F(BackupTest, OnlyAddedFilesGiveAnEmptyTableAndTheRestoreFails) {
  test::WritePackage(dir_ / ("dl/" + PackageFileName(kVersion, kMicro)), kVersion,
                     Addf("fresh.dat", "f") + test::kTrailer4);
  ASSERT_TRUE(manager_.BackupForMicroPatch(kVersion, kMicro));
  EXPECT_EQ(dir_.Read("inst/kestra-backup/checkinfo.lst"), "");
  EXPECT_FALSE(manager_.RestoreBackup());
  EXPECT_TRUE(log_.Contains("验证表不匹配"));
}

TEST_F(BackupTest, TruncatedCopyFailsWithoutMovingAnything) {
  BackUpAndApply();
  dir_.Write("inst/kestra-backup/sub/b.dat", "ol");
  EXPECT_FALSE(manager_.RestoreBackup());
  EXPECT_TRUE(log_.Contains("验证表不匹配"));
  ExpectMicroPatchState();
  EXPECT_EQ(dir_.Read("inst/kestra-backup/a.dat"), "old a");
  EXPECT_FALSE(dir_.Exists("inst/kestra-restore"));
}

TEST_F(BackupTest, LockedFileReleasedWithinTheBudget) {
  BackUpAndApply();
  LockHolder holder(dir_ / "inst/sub/b.dat", dir_ / "b");
  on_wait_ = [&](int count) {
    if (count == 4) holder.Release();
  };
  ASSERT_TRUE(manager_.RestoreBackup());
  EXPECT_EQ(waits_, std::vector<std::uint32_t>(4, kRestoreRetryWaitMs));
  ExpectRestored();
}

// One file held for six waits, the next for another six: more than ten
// failed opens in total, so the restore fails and nothing moves.
TEST_F(BackupTest, TwoLockedFilesSpendTheSharedBudget) {
  BackUpAndApply();
  LockHolder first(dir_ / "inst/a.dat", dir_ / "a");
  LockHolder second(dir_ / "inst/sub/b.dat", dir_ / "b");
  on_wait_ = [&](int count) {
    if (count == 6) first.Release();
  };
  EXPECT_FALSE(manager_.RestoreBackup());
  EXPECT_EQ(waits_.size(), static_cast<std::size_t>(kRestoreOpenAttempts));
  EXPECT_TRUE(log_.Contains("sub/b.dat无法获取写权限"));
  second.Release();
  ExpectMicroPatchState();
  ExpectBackupIntact();
  EXPECT_FALSE(dir_.Exists("inst/kestra-restore"));
}

TEST_F(BackupTest, DeletedInstalledFileSpendsTheRetries) {
  BackUpAndApply();
  platform::fs::RemoveFile(dir_ / "inst/a.dat");
  EXPECT_FALSE(manager_.RestoreBackup());
  EXPECT_EQ(waits_.size(), static_cast<std::size_t>(kRestoreOpenAttempts));
  EXPECT_TRUE(log_.Contains("a.dat无法获取写权限"));
  ExpectBackupIntact();
}

// Moves that fail on purpose: the installed files step aside, then one saved
// copy cannot come back.
TEST_F(BackupTest, FailedMoveBackIsRolledBack) {
  BackUpAndApply();
  const std::string backup = manager_.backup_directory();
  manager_.set_move([&](std::string_view from, std::string_view to) {
    if (std::string(from) == backup + "\\sub/b.dat") return false;
    return platform::fs::MoveFile(from, to, false);
  });
  EXPECT_FALSE(manager_.RestoreBackup());
  EXPECT_TRUE(log_.Contains("还原备份文件失败"));
  ExpectMicroPatchState();
  ExpectBackupIntact();
  EXPECT_FALSE(dir_.Exists("inst/kestra-restore"));

  manager_.set_move([](std::string_view from, std::string_view to) {
    return platform::fs::MoveFile(from, to, false);
  });
  ASSERT_TRUE(manager_.RestoreBackup());
  ExpectRestored();
}

TEST_F(BackupTest, FailedStepAsideIsRolledBack) {
  BackUpAndApply();
  const std::string swap = manager_.swap_directory();
  manager_.set_move([&](std::string_view from, std::string_view to) {
    if (std::string(to) == swap + "\\sub/b.dat") return false;
    return platform::fs::MoveFile(from, to, false);
  });
  EXPECT_FALSE(manager_.RestoreBackup());
  ExpectMicroPatchState();
  ExpectBackupIntact();
  EXPECT_FALSE(dir_.Exists("inst/kestra-restore"));
}

TEST_F(BackupTest, FilesThatCannotLeaveTheSwapDirectoryAreKept) {
  BackUpAndApply();
  const std::string backup = manager_.backup_directory();
  const std::string swap = manager_.swap_directory();
  manager_.set_move([&](std::string_view from, std::string_view to) {
    const std::string f(from);
    if (f == backup + "\\sub/b.dat") return false;  // the restore fails here
    if (f == swap + "\\a.dat") return false;        // and a.dat cannot come back
    return platform::fs::MoveFile(from, to, false);
  });
  EXPECT_FALSE(manager_.RestoreBackup());
  EXPECT_EQ(dir_.Read("inst/kestra-restore/a.dat"), "NEW a");  // not lost
  EXPECT_FALSE(dir_.Exists("inst/a.dat"));
  EXPECT_EQ(Installed("sub/b.dat"), "new b");
  EXPECT_TRUE(log_.Contains("未能移回"));
  ExpectBackupIntact();

  // The next attempt puts the kept file back first and then restores.
  manager_.set_move([](std::string_view from, std::string_view to) {
    return platform::fs::MoveFile(from, to, false);
  });
  ASSERT_TRUE(manager_.RestoreBackup());
  ExpectRestored();
}

// A game keeps its own files in folders named "data" and "temp", where
// earlier backups and restores put theirs: a micro patch and its restore
// leave them byte for byte.
TEST_F(BackupTest, GameFoldersNamedDataAndTempSurviveBackupAndRestore) {
  const std::vector<std::pair<std::string, std::string>> game = {
      {"data/maps/m0.map", "map zero"},
      {"data/textures.pak", std::string(70000, 't')},
      {"data/sub/b.dat", "the game's own, where a copy of sub/b.dat went before"},
      {"data/checkinfo.lst", "the game's own file of that name"},
      {"temp/a.dat", "the game's own, where a.dat stepped aside before"},
  };
  for (const auto& [name, content] : game) Install(name, content);
  // A checkinfo.lst of the game's own in "data" is never taken for a backup
  // while ours is there.
  BackUpAndApply();
  for (const auto& [name, content] : game) EXPECT_EQ(Installed(name), content) << name;
  ASSERT_TRUE(manager_.RestoreBackup());
  ExpectRestored();
  for (const auto& [name, content] : game) EXPECT_EQ(Installed(name), content) << name;
}

// Something of someone else's in our folders: never overwritten, never
// removed.
TEST_F(BackupTest, StrayFilesInOurFoldersAreKept) {
  dir_.Write("inst/kestra-backup/notes.txt", "stray");
  dir_.Write("inst/kestra-restore/sub/keep.txt", "stray too");
  BackUpAndApply();
  ASSERT_TRUE(manager_.RestoreBackup());
  EXPECT_EQ(Installed("a.dat"), "old a");
  EXPECT_EQ(dir_.Read("inst/kestra-backup/notes.txt"), "stray");
  EXPECT_EQ(dir_.Read("inst/kestra-restore/sub/keep.txt"), "stray too");
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup/checkinfo.lst"));
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup/a.dat"));
  EXPECT_FALSE(dir_.Exists("inst/kestra-restore/a.dat"));

  // A file in the place a copy must take is not ours: the backup fails and
  // leaves it, and removes the copies it made.
  dir_.Write("inst/kestra-backup/sub/b.dat", "in the way");
  WriteMicroPatch();
  EXPECT_FALSE(manager_.BackupForMicroPatch(kVersion, kMicro));
  EXPECT_TRUE(log_.Contains("备份文件失败"));
  EXPECT_EQ(dir_.Read("inst/kestra-backup/sub/b.dat"), "in the way");
  EXPECT_EQ(dir_.Read("inst/kestra-backup/notes.txt"), "stray");
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup/a.dat"));
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup/checkinfo.lst"));
}

// A link inside our folder is never followed: what it points at is neither
// removed nor written.
TEST_F(BackupTest, LinksInOurFolderAreNeverFollowed) {
  dir_.Write("outside/b.dat", "outside b");
  platform::fs::MakeDirectories(dir_ / "inst/kestra-backup");
  ASSERT_TRUE(platform::fs::MakeLink(dir_ / "outside", dir_ / "inst/kestra-backup/sub"));
  dir_.Write("inst/kestra-backup/checkinfo.lst", "sub/b.dat 9\r\n");
  WriteMicroPatch();
  EXPECT_FALSE(manager_.BackupForMicroPatch(kVersion, kMicro));
  EXPECT_EQ(dir_.Read("outside/b.dat"), "outside b");
  EXPECT_TRUE(log_.Contains("备份文件失败"));
}

// A backup cut short by a kill: its table names every copy begun, so the
// next backup removes them and starts afresh.
TEST_F(BackupTest, CopiesOfAKilledBackupAreReplacedByTheNextOne) {
  dir_.Write("inst/kestra-backup/a.dat", "old a");
  dir_.Write("inst/kestra-backup/sub/b.dat", "ol");  // cut short
  dir_.Write("inst/kestra-backup/checkinfo.lst", "a.dat 5\r\nsub/b.dat 0\r\n");
  BackUpAndApply();
  EXPECT_EQ(dir_.Read("inst/kestra-backup/checkinfo.lst"),
            "a.dat 5\r\nsub/b.dat 5\r\nwith space.dat 5\r\n");
  ExpectBackupIntact();
  ASSERT_TRUE(manager_.RestoreBackup());
  ExpectRestored();
  EXPECT_FALSE(dir_.Exists("inst/kestra-backup"));  // the copy with a space went too
}

// An installation that carries a backup in the earlier place, "data", beside
// the game's own files there.
class LegacyBackupTest : public BackupTest {
 protected:
  void SetUp() override {
    Install("a.dat", "NEW a");
    Install("sub/b.dat", "new b");
    dir_.Write("inst/data/a.dat", "old a");
    dir_.Write("inst/data/sub/b.dat", "old b");
    dir_.Write("inst/data/checkinfo.lst", "a.dat 5\r\nsub/b.dat 5\r\n");
    Install("data/maps/m0.map", "map zero");
    Install("data/sub/c.dat", "the game's own");
  }
  void ExpectGameDataWhole() const {
    EXPECT_EQ(Installed("data/maps/m0.map"), "map zero");
    EXPECT_EQ(Installed("data/sub/c.dat"), "the game's own");
  }
};

TEST_F(LegacyBackupTest, IsRestoredAndOnlyItsOwnFilesRemoved) {
  ASSERT_TRUE(manager_.RestoreBackup());
  EXPECT_EQ(Installed("a.dat"), "old a");
  EXPECT_EQ(Installed("sub/b.dat"), "old b");
  ExpectGameDataWhole();
  EXPECT_FALSE(dir_.Exists("inst/data/checkinfo.lst"));
  EXPECT_FALSE(dir_.Exists("inst/data/a.dat"));
  EXPECT_FALSE(dir_.Exists("inst/kestra-restore"));
}

TEST_F(LegacyBackupTest, OursWinsAndTheEarlierOneIsLeftUntouched) {
  WriteMicroPatch();
  Install("a.dat", "own a");
  Install("sub/b.dat", "own b");
  ASSERT_TRUE(manager_.BackupForMicroPatch(kVersion, kMicro));
  ApplyMicroPatch();
  ASSERT_TRUE(manager_.RestoreBackup());
  EXPECT_EQ(Installed("a.dat"), "own a");
  EXPECT_EQ(Installed("sub/b.dat"), "own b");
  EXPECT_EQ(dir_.Read("inst/data/a.dat"), "old a");
  EXPECT_EQ(dir_.Read("inst/data/checkinfo.lst"), "a.dat 5\r\nsub/b.dat 5\r\n");
  ExpectGameDataWhole();
}

TEST(RemoveListedFiles, OnlyTheNamedFilesAndTheFoldersTheyLeaveEmpty) {
  kestra::test::TempDir dir;
  dir.Write("t/a", "1");
  dir.Write("t/b/c/d", "2");
  dir.Write("t/b/e", "kept");
  dir.Write("t/f/g", "3");
  EXPECT_TRUE(RemoveListedFiles(dir / "t", {"a", "b/c/d", "f\\g", "missing/x"}));
  EXPECT_EQ(dir.Read("t/b/e"), "kept");
  EXPECT_FALSE(dir.Exists("t/a"));
  EXPECT_FALSE(dir.Exists("t/b/c"));
  EXPECT_FALSE(dir.Exists("t/f"));
  EXPECT_TRUE(RemoveListedFiles(dir / "t", {"b/e"}));
  EXPECT_FALSE(dir.Exists("t"));  // empty at the end: gone too
}

TEST(ListPackageFiles, NamesInPackageOrderWithoutTheLists) {
  kestra::test::TempDir dir;
  test::WritePackage(dir / PackageFileName(kVersion, 4), kVersion,
                     Addf("B.dat", "1") + Addf("Del_List.txt", "x") + Modi("a/C.dat", 1, "") +
                         Addf("MOVE_LIST.TXT", "") + test::kTrailer4);
  std::vector<std::string> names;
  ASSERT_TRUE(ListPackageFiles(kVersion, 4, dir.path(), names));
  EXPECT_EQ(names, (std::vector<std::string>{"B.dat", "a/C.dat"}));
  EXPECT_FALSE(ListPackageFiles(kVersion, 5, dir.path(), names));
  test::WritePackage(dir / PackageFileName(kVersion, 6), kVersion, Addf("B.dat", "1"));
  EXPECT_FALSE(ListPackageFiles(kVersion, 6, dir.path(), names));  // no trailer: read fails
}

// A restore cut short right after one of its moves (as when the process is
// killed there): on the way forward, or while it undoes itself after a move
// that failed. The next start finishes it from its journal: the old files are
// back, the micro patch's versions and the backup are gone.
struct RestoreCut {
  int cut;      // the move after which the restore stops
  int fail_at;  // the move that fails (0: none)
};
void PrintTo(const RestoreCut& c, std::ostream* out) { *out << "cut " << c.cut << " fail " << c.fail_at; }

class RestoreCutTest : public BackupTest, public ::testing::WithParamInterface<RestoreCut> {};

TEST_P(RestoreCutTest, IsFinishedAtTheNextStart) {
  struct Stopped {};
  BackUpAndApply();
  int moves = 0;
  manager_.set_move([&](std::string_view from, std::string_view to) {
    ++moves;
    if (moves == GetParam().fail_at) return false;
    const bool moved = platform::fs::MoveFile(from, to, false);
    if (moves == GetParam().cut) throw Stopped{};
    return moved;
  });
  EXPECT_THROW(manager_.RestoreBackup(), Stopped);
  EXPECT_TRUE(platform::fs::Exists(dir_ / "dl/restore.journal"));

  BackupManager next(Root(), dir_ / "dl");
  EXPECT_TRUE(next.FinishInterruptedRestore());
  ExpectRestored();
  EXPECT_EQ(Installed("new.dat"), "added");
  EXPECT_FALSE(platform::fs::Exists(dir_ / "dl/restore.journal"));
  // Nothing is left to do at the start after.
  EXPECT_TRUE(next.FinishInterruptedRestore());
  ExpectRestored();
}

// Two names: two moves aside, two moves back; with the fourth move failing,
// the undo moves the first name back into the backup and both aside files
// back into the installation.
INSTANTIATE_TEST_SUITE_P(EveryMove, RestoreCutTest,
                         ::testing::Values(RestoreCut{1, 0}, RestoreCut{2, 0}, RestoreCut{3, 0},
                                           RestoreCut{4, 0}, RestoreCut{5, 4}, RestoreCut{6, 4},
                                           RestoreCut{7, 4}));

TEST_F(BackupTest, StartWithoutAnInterruptedRestoreChangesNothing) {
  BackUpAndApply();
  EXPECT_TRUE(manager_.FinishInterruptedRestore());
  ExpectMicroPatchState();
  ExpectBackupIntact();
  // A journal that is not whole is not ours: refused, nothing moves.
  dir_.Write("dl/restore.journal", "kestra restore journal 1\nbackup kestra-backup\na.dat\n");
  EXPECT_FALSE(manager_.FinishInterruptedRestore());
  ExpectMicroPatchState();
  ExpectBackupIntact();
}

}  // namespace
}  // namespace kestra::patch
