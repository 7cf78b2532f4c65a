// Backup of the files a micro patch overwrites or modifies, with a
// verification table, and the restore that puts them back.
//
// Places: the backup directory install root + "\\kestra-backup" (table
// "checkinfo.lst" inside) and the swap directory install root +
// "\\kestra-restore"; inside both every file keeps its relative path from the
// install root. Both folders carry our name because a game may keep its own
// files in a folder of any ordinary name ("data", "temp", ...): a backup only
// ever writes files that are not there yet and removes only the files its
// table lists.
//
// Older installations may carry a backup in install root + "\\data" (the
// earlier place). It is still restored when ours is absent; that folder is
// only read, and afterwards only the files its table lists, the table and
// the folders that became empty are removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestra::patch {

// The write-access check of a restore gives up after this many failed opens
// in total, waiting kRestoreRetryWaitMs after each.
inline constexpr int kRestoreOpenAttempts = 10;
inline constexpr std::uint32_t kRestoreRetryWaitMs = 1000;

// Names of all file sections of the package (the two lists left out), in
// package order and spelled as there. False on any open or read failure.
bool ListPackageFiles(std::uint32_t package_version, int micro_number,
                      std::string_view download_directory, std::vector<std::string>& names);

// File under the download directory while a restore moves files: which
// backup it takes and the names it moves. A run killed in the middle leaves
// it, and the next start finishes that restore before anything reads the
// installation.
inline constexpr char kRestoreJournalName[] = "restore.journal";

inline constexpr std::string_view kBackupFolder = "kestra-backup";
inline constexpr std::string_view kSwapFolder = "kestra-restore";
inline constexpr std::string_view kLegacyBackupFolder = "data";

// Removes directory + "\\" + name for each name (files only), then every
// folder along those names that became empty, up to and including directory
// itself. Nothing else in directory is touched. True when every named file
// is gone.
bool RemoveListedFiles(std::string_view directory, const std::vector<std::string>& names);

// Removes a folder of copies described by its "checkinfo.lst": the files the
// table lists, the table and the folders that became empty; anything else
// in it stays.
void RemoveTabledCopies(std::string_view directory);

class BackupManager {
 public:
  using WaitFn = std::function<void(std::uint32_t ms)>;
  using MoveFn = std::function<bool(std::string_view from, std::string_view to)>;

  BackupManager(std::string install_root, std::string download_directory);

  // Tests make the waits and single moves their own.
  void set_wait(WaitFn wait) { wait_ = std::move(wait); }
  void set_move(MoveFn move) { move_ = std::move(move); }

  bool BackupForMicroPatch(std::uint32_t package_version, int micro_number);
  bool CreateBackup(const std::vector<std::string>& names);
  bool RestoreBackup();
  // At start-up: finishes a restore that a killed run left half done (see
  // kRestoreJournalName): every named file not yet back comes from the
  // backup, the micro patch's versions set aside go. True when there was
  // nothing to do or it finished; otherwise the journal stays for the next
  // start.
  bool FinishInterruptedRestore();

  // Moves from + "\\" + name to to + "\\" + name for each name (never over an
  // existing file). On a failure with roll_back the names moved so far go
  // back. Without roll_back every name is tried. Names that could not be
  // moved (or moved back) are added to stranded when given.
  bool MoveAll(std::string_view from, std::string_view to, const std::vector<std::string>& names,
               bool roll_back, std::vector<std::string>* stranded = nullptr);

  // Where new backups go.
  std::string backup_directory() const;
  // Where an installation of the earlier layout may carry its backup.
  std::string legacy_backup_directory() const;
  std::string swap_directory() const;
  std::string table_path() const;
  std::string restore_journal_path() const;

 private:
  // Opens every installed file for exclusive read/write within the budget.
  bool CheckWriteAccess(const std::vector<std::string>& names);
  // Files left in the swap directory by an earlier failed restore go back to
  // the installation where it lacks them.
  void RecoverSwap(const std::vector<std::string>& names);
  // Removes from the swap directory what the restore put there; logs what
  // could not go back and stays there.
  void ReleaseSwap(const std::vector<std::string>& names, const std::vector<std::string>& stranded);
  // The backup a restore takes: ours when it has a table, else one of the
  // earlier layout when that has a table, else ours (which fails to verify).
  std::string RestoreSource() const;
  // Removes the backup in directory: the files its table lists, the table and
  // the folders that became empty.
  void RemoveBackup(const std::string& directory);
  // The journal of a restore from backup (a folder of the install root) of
  // names, durable before the first move; ended once the restore is over.
  bool WriteRestoreJournal(const std::string& backup, const std::vector<std::string>& names) const;
  bool ReadRestoreJournal(std::string& backup, std::vector<std::string>& names) const;
  void EndRestoreJournal() const;
  // Brings every name from backup into the installation, whatever step of
  // the restore (or of its undoing) a kill interrupted.
  bool RollForward(const std::string& backup, const std::vector<std::string>& names);

  std::string install_root_;
  std::string download_directory_;
  WaitFn wait_;
  MoveFn move_;
};

// The updater's calls, with the install root and download directory of
// UpdateContext.
bool BackupForMicroPatch(std::uint32_t package_version, int micro_number);
bool RestoreBackup();

}  // namespace kestra::patch
