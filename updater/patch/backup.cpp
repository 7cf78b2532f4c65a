/*
 * Backs up the installed files that a micro patch package will touch, and can later put those
 * copies back in place. BackupForMicroPatch lists the package's file sections, clears an earlier
 * backup through its verify table, then copies each existing installed file into the backup folder
 * and records it in a new VerifyTable. RestoreBackup picks the backup folder whose table exists,
 * verifies it and writes a restore journal to the download directory. It then moves the installed
 * files into a swap folder and the saved copies into the installation, undoing moves when a phase
 * fails. A journal left by a kill is read at the next start by FinishInterruptedRestore, which
 * rolls the restore forward; every move goes through move_, which marks kill points around it.
 */
#include "updater/patch/backup.h"

#include <functional>
#include <set>

#include "platform/file_name.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "updater/config/update_context.h"
#include "updater/log/log.h"
#include "updater/patch/apply_package.h"
#include "updater/patch/bz_update_helper.h"
#include "updater/patch/kill_point.h"
#include "updater/patch/package_format.h"
#include "updater/patch/verify_table.h"

namespace kestra::patch {

namespace {

// Each name once, in first-seen order: a second copy of a name could never
// be moved back and would block every later restore.
std::vector<std::string> Unique(const std::vector<std::string>& names) {
  // Names are compared by NativePath, so two spellings that map to one native path count once,
  // while the first spelling is the one kept.
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (seen.insert(platform::fs::NativePath(name)).second) out.push_back(name);
  return out;
}

// Removes each folder along the names that is empty, deepest first, and
// directory itself when it is empty then.
void RemoveEmptyFoldersAlong(const std::string& directory, const std::vector<std::string>& names) {
  // With std::greater a folder sorts before its own parent ("a\\b" > "a"), so a child is emptied
  // before its parent is tried.
  std::set<std::string, std::greater<>> folders;  // longer paths of one branch sort first
  for (const std::string& name : names) {
    // Index 0 is never tested, so a leading separator makes no folder; for "d/e/f.txt" the folders
    // found are "d/e" and "d".
    for (std::size_t i = name.size(); i-- > 1;) {
      if ((name[i] == '/' || name[i] == '\\') && name[i - 1] != '/' && name[i - 1] != '\\')
        folders.insert(platform::fs::NativePath(name.substr(0, i)));
    }
  }
  for (const std::string& folder : folders)
    platform::fs::RemoveEmptyDirectory(directory + "\\" + folder);
  platform::fs::RemoveEmptyDirectory(directory);
}

}  // namespace

bool ListPackageFiles(std::uint32_t package_version, int micro_number,
                      std::string_view download_directory, std::vector<std::string>& names) {
  // Cleared first, so on a false return the vector holds only the sections read before the
  // failure.
  names.clear();
  const std::string file_name = PackageFileName(package_version, micro_number);
  BzUpdateHelper reader;
  if (!reader.Open(package_version, file_name,
                   std::string(download_directory) + "/" + file_name))
    return false;
  for (;;) {
    const std::uint8_t* record = reader.ReadSection();
    // A null record ends the walk; end_flag tells a package read to its end (true) from one that
    // failed part way.
    if (record == nullptr) return reader.end_flag();
    const SectionView section = ViewSection(record);
    // The delete and move lists are instructions rather than installed files, so they are never
    // backed up.
    if (platform::file_name::Same(section.name, kDeleteListName) ||
        platform::file_name::Same(section.name, kMoveListName))
      continue;
    names.emplace_back(section.name);
  }
}

bool RemoveListedFiles(std::string_view directory, const std::vector<std::string>& names) {
  const std::string dir(directory);
  // Refused before any removal, and false tells the caller nothing was removed.
  if (platform::fs::IsLink(dir)) return false;  // what it points at is not ours
  bool all = true;
  for (const std::string& name : names) {
    const std::string path = dir + "\\" + name;
    // A name that passes through a link below dir is skipped, and the result becomes false.
    if (!platform::fs::NoLinkBelow(dir, name)) {
      LogError("%s 经过链接，不删除", path.c_str());
      all = false;
      continue;
    }
    if (platform::fs::IsDirectory(path)) continue;  // a folder is never one of ours to remove
    platform::fs::RemoveFile(path);
    // Success is judged by the path being gone afterwards, not by what RemoveFile returned.
    if (platform::fs::Exists(path)) all = false;
  }
  // Runs even after failures; folders still holding a file that failed to go are left in place.
  RemoveEmptyFoldersAlong(dir, names);
  return all;
}

void RemoveTabledCopies(std::string_view directory) {
  const std::string dir(directory);
  std::vector<std::string> names =
      VerifyTable::WrittenNames(dir + "\\" + std::string(kVerifyTableName));
  names.emplace_back(kVerifyTableName);
  names.push_back(std::string(kVerifyTableName) + std::string(kVerifyTableFreshSuffix));
  RemoveListedFiles(dir, names);
}

// wait_ and move_ are held as callables so RestoreBackup, RollForward and RecoverSwap all share
// one move that is bracketed by the restore kill points.
BackupManager::BackupManager(std::string install_root, std::string download_directory)
    : install_root_(std::move(install_root)),
      download_directory_(std::move(download_directory)),
      wait_([](std::uint32_t ms) { platform::clock::SleepMs(ms); }),
      move_([](std::string_view from, std::string_view to) {
        KillPoint(kStepRestore, StepMoment::Before);
        const bool moved = platform::fs::MoveFile(from, to, false);
        KillPoint(kStepRestore, StepMoment::After);
        return moved;
      }) {}

std::string BackupManager::backup_directory() const {
  return install_root_ + "\\" + std::string(kBackupFolder);
}
std::string BackupManager::legacy_backup_directory() const {
  return install_root_ + "\\" + std::string(kLegacyBackupFolder);
}
std::string BackupManager::swap_directory() const {
  return install_root_ + "\\" + std::string(kSwapFolder);
}
std::string BackupManager::table_path() const {
  return backup_directory() + "\\" + std::string(kVerifyTableName);
}
std::string BackupManager::restore_journal_path() const {
  return download_directory_ + "/" + kRestoreJournalName;
}

bool BackupManager::BackupForMicroPatch(std::uint32_t package_version, int micro_number) {
  // Micro number 0 is rejected before any file is read or removed.
  if (micro_number == 0) {
    LogError("子版本不匹配");
    return false;
  }
  std::vector<std::string> names;
  if (!ListPackageFiles(package_version, micro_number, download_directory_, names)) {
    LogError("获取备份文件列表失败");
    return false;
  }
  // Only files named by the old table are removed, so any other file left at a copy's path makes
  // CreateBackup refuse rather than overwrite it.
  RemoveTabledCopies(backup_directory());  // an older backup of ours goes
  platform::fs::MakeDirectory(backup_directory());
  return CreateBackup(names);
}

bool BackupManager::CreateBackup(const std::vector<std::string>& names) {
  const std::string backup = backup_directory();
  VerifyTable table(table_path(), backup, VerifyTable::Mode::Write);
  std::vector<std::string> written;  // copies this backup made, the only files a failure removes
  // On any failure the table is discarded, and only the copies this run made plus the table file
  // are deleted; files that were already there stay.
  auto fail = [&](const char* message) {
    table.Discard();
    written.emplace_back(kVerifyTableName);
    RemoveListedFiles(backup, written);
    LogError("%s", message);
    return false;
  };
  for (const std::string& name : Unique(names)) {
    if (!IsSafeRelativeName(name)) {
      LogError("备份文件名不合法，已跳过：%s", name.c_str());
      continue;
    }
    const std::string source = install_root_ + "\\" + name;
    if (!platform::fs::Exists(source)) continue;  // added by the package: nothing to save
    const std::string copy = backup + "\\" + name;
    // A backup folder that is a link, a path through a link, or an existing copy all stop the
    // whole backup.
    if (platform::fs::IsLink(backup) || !platform::fs::NoLinkBelow(backup, name) ||
        platform::fs::Exists(copy)) {
      // Not written by a backup of ours (that one is gone): never replaced.
      LogError("%s 已存在，不能覆盖", copy.c_str());
      return fail("备份文件失败");
    }
    // The table names the copy before it is made, so that a copy cut short
    // is still known as ours (and fails to verify).
    if (!table.WritePending(name)) return fail("生成备份验证表失败");
    MakeDirsAlong(backup, name);
    const bool copied = platform::fs::CopyFile(source, copy, true);
    // Recorded whenever the copy exists, even if CopyFile failed, so a partial copy is removed by
    // fail.
    if (platform::fs::Exists(copy)) written.push_back(name);
    if (!copied) return fail("备份文件失败");
    // AddFile follows the copy, so the table's entry describes the finished file; Write below
    // completes the table.
    if (!table.AddFile(name)) return fail("生成备份验证表失败");
  }
  if (!table.Write()) return fail("生成备份验证表失败");
  return true;
}

// With roll_back the first failed move stops the loop: that name goes to stranded, and the names
// already moved are moved back without roll_back, so any that cannot return are stranded too.
// Example: a moved, b fails, giving b stranded and a moved back. Without roll_back every name is
// tried and each failure is recorded.
bool BackupManager::MoveAll(std::string_view from, std::string_view to,
                            const std::vector<std::string>& names, bool roll_back,
                            std::vector<std::string>* stranded) {
  const std::string source_root(from);
  const std::string target_root(to);
  std::vector<std::string> moved;
  bool all = true;
  for (const std::string& name : names) {
    MakeDirsAlong(target_root, name);
    if (move_(source_root + "\\" + name, target_root + "\\" + name)) {
      moved.push_back(name);
      continue;
    }
    all = false;
    if (roll_back) {
      if (stranded != nullptr) stranded->push_back(name);
      MoveAll(to, from, moved, false, stranded);
      return false;
    }
    if (stranded != nullptr) stranded->push_back(name);
  }
  return all;
}

bool BackupManager::CheckWriteAccess(const std::vector<std::string>& names) {
  // The failure count is shared by all names, so retries spent on one file leave fewer for the
  // files after it.
  int failures = 0;
  for (const std::string& name : names) {
    const std::string path = install_root_ + "\\" + name;
    for (;;) {
      platform::fs::File file;
      // Share::None opening succeeds only when no other handle holds the file, which is what the
      // moves below need.
      if (file.Open(path, platform::fs::Access::ReadWrite,
                    platform::fs::Disposition::OpenExisting, platform::fs::Share::None))
        break;
      if (++failures > kRestoreOpenAttempts) {
        LogError("%s无法获取写权限", name.c_str());
        return false;
      }
      wait_(kRestoreRetryWaitMs);
    }
  }
  return true;
}

void BackupManager::RecoverSwap(const std::vector<std::string>& names) {
  const std::string swap = swap_directory();
  if (!platform::fs::IsDirectory(swap)) return;
  for (const std::string& name : names) {
    const std::string kept = swap + "\\" + name;
    const std::string installed = install_root_ + "\\" + name;
    // A swap copy goes back only when it is a regular file and nothing is installed at its place,
    // so an installed file is never replaced.
    if (!platform::fs::IsRegularFile(kept) || platform::fs::Exists(installed)) continue;
    MakeDirsAlong(install_root_, name);
    if (move_(kept, installed))
      LogInfo("%s 已从 %s 移回", name.c_str(), swap.c_str());
  }
  RemoveEmptyFoldersAlong(swap, names);
}

void BackupManager::ReleaseSwap(const std::vector<std::string>& names,
                                const std::vector<std::string>& stranded) {
  const std::string swap = swap_directory();
  RemoveEmptyFoldersAlong(swap, names);
  // Files that could not go back stay where they are, not lost.
  for (const std::string& name : stranded) {
    if (platform::fs::Exists(swap + "\\" + name))
      LogError("%s 未能移回，保留在 %s", name.c_str(), swap.c_str());
  }
}

// Prefers the current backup folder's table, then the legacy one; with neither present it returns
// the current folder, and RestoreBackup's Verify then decides.
std::string BackupManager::RestoreSource() const {
  const std::string table_name = "\\" + std::string(kVerifyTableName);
  if (platform::fs::IsRegularFile(backup_directory() + table_name)) return backup_directory();
  if (platform::fs::IsRegularFile(legacy_backup_directory() + table_name))
    return legacy_backup_directory();
  return backup_directory();
}

bool BackupManager::RestoreBackup() {
  const std::string backup = RestoreSource();
  const VerifyTable table(backup + "\\" + std::string(kVerifyTableName), backup,
                          VerifyTable::Mode::Read);
  // Nothing is moved unless the table matches the backup folder's contents.
  if (!table.Verify()) {
    LogError("验证表不匹配");
    return false;
  }
  const std::vector<std::string> names = Unique(table.Names());
  // Files left in the swap folder by an earlier failed run are returned before write access is
  // checked.
  RecoverSwap(names);
  if (!CheckWriteAccess(names)) return false;

  const std::string swap = swap_directory();
  platform::fs::MakeDirectory(swap);
  // From here on a kill is finished by the next start.
  if (!WriteRestoreJournal(backup, names)) {
    LogError("无法写入 %s", restore_journal_path().c_str());
    return false;
  }
  std::vector<std::string> stranded;
  // Phase one sets the installed files aside; on failure MoveAll has already tried to return them.
  if (!MoveAll(install_root_, swap, names, true, &stranded)) {
    ReleaseSwap(names, stranded);
    EndRestoreJournal();
    LogError("还原备份文件失败");
    return false;
  }
  // Phase two puts the saved copies in place; on success the set-aside files and the backup are
  // removed and the journal ends.
  if (MoveAll(backup, install_root_, names, true, &stranded)) {
    RemoveListedFiles(swap, names);  // the micro patch's files, set aside above
    RemoveTabledCopies(backup);
    EndRestoreJournal();
    return true;
  }
  // Phase two rolled its own moves back into the backup, so the set-aside files return without
  // rollback and any that cannot return are logged.
  MoveAll(swap, install_root_, names, false, &stranded);
  ReleaseSwap(names, stranded);
  EndRestoreJournal();
  LogError("还原备份文件失败");
  return false;
}

namespace {

// The journal holds the header, a "backup <folder>" line, one name per line, then "end".
constexpr char kRestoreJournalHeader[] = "kestra restore journal 1";
constexpr char kRestoreJournalBackup[] = "backup ";
constexpr char kRestoreJournalEnd[] = "end";
// A few bytes per file of a micro patch; larger is not ours.
constexpr std::uint64_t kMaxRestoreJournalBytes = 16u << 20;

// Splits on '\n' with no empty last line for a trailing newline: "a\nb\n" gives start 0 -> "a",
// start 2 -> "b", then start 4 equals the size and the loop stops.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool BackupManager::WriteRestoreJournal(const std::string& backup,
                                        const std::vector<std::string>& names) const {
  // Only the folder name is stored, so reading can map it back to one of the two known folders and
  // nothing else.
  const std::string folder =
      backup == legacy_backup_directory() ? std::string(kLegacyBackupFolder) : std::string(kBackupFolder);
  std::string text = std::string(kRestoreJournalHeader) + "\n" + kRestoreJournalBackup + folder + "\n";
  for (const std::string& name : names) {
    // A name holding CR or LF would break the one-name-per-line format, so no journal is written.
    if (name.find_first_of("\r\n") != std::string::npos) return false;
    text += name + "\n";
  }
  text += std::string(kRestoreJournalEnd) + "\n";
  // Whole or absent: written aside, durable, then renamed into place.
  platform::fs::MakeDirectories(download_directory_);
  const std::string path = restore_journal_path();
  const std::string fresh = path + ".new";
  // A stale fresh file is removed first; each step of the chain below runs only if the previous
  // one succeeded.
  platform::fs::RemoveFile(fresh);
  return platform::fs::WriteWholeFile(fresh, text) && platform::fs::SyncFile(fresh) &&
         platform::fs::MoveFile(fresh, path, false) && platform::fs::SyncDirectory(download_directory_);
}

bool BackupManager::ReadRestoreJournal(std::string& backup, std::vector<std::string>& names) const {
  names.clear();
  std::string text;
  if (!platform::fs::ReadWholeFile(restore_journal_path(), text, kMaxRestoreJournalBytes)) return false;
  const std::vector<std::string> lines = Lines(text);
  // Three lines is the minimum (header, backup line, end), which is a journal with zero names.
  if (lines.size() < 3 || lines.front() != kRestoreJournalHeader || lines.back() != kRestoreJournalEnd)
    return false;
  const std::string& source = lines[1];
  const std::string prefix = kRestoreJournalBackup;
  if (source.rfind(prefix, 0) != 0) return false;
  const std::string folder = source.substr(prefix.size());
  if (folder == kBackupFolder) {
    backup = backup_directory();
  } else if (folder == kLegacyBackupFolder) {
    backup = legacy_backup_directory();
  } else {
    return false;
  }
  // Lines from index 2 up to the one before "end" are names, and each must be a safe relative name
  // or the whole journal is rejected.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    if (!IsSafeRelativeName(lines[i])) return false;
    names.push_back(lines[i]);
  }
  return true;
}

void BackupManager::EndRestoreJournal() const {
  platform::fs::RemoveFile(restore_journal_path());
  // Removing the journal and syncing its folder is what marks a restore as finished.
  platform::fs::SyncDirectory(download_directory_);
}

// Each step checks what is already in place, so a restore killed again during this call can be
// continued by a later start.
bool BackupManager::RollForward(const std::string& backup, const std::vector<std::string>& names) {
  const std::string swap = swap_directory();
  bool all = true;
  for (const std::string& name : names) {
    const std::string saved = backup + "\\" + name;
    const std::string installed = install_root_ + "\\" + name;
    const std::string kept = swap + "\\" + name;
    if (!platform::fs::IsRegularFile(saved)) {
      // Back in place already; or, lost from both, the micro patch's version
      // is better than none.
      if (!platform::fs::Exists(installed) && platform::fs::IsRegularFile(kept)) {
        MakeDirsAlong(install_root_, name);
        if (!move_(kept, installed)) all = false;
      }
      continue;
    }
    if (platform::fs::Exists(installed)) {
      // The micro patch's version is still installed: it goes aside first.
      MakeDirsAlong(swap, name);
      // A swap copy already at that place is never overwritten; the name fails instead.
      if (platform::fs::Exists(kept) || !move_(installed, kept)) {
        LogError("%s 无法移到 %s", name.c_str(), swap.c_str());
        all = false;
        continue;
      }
    }
    MakeDirsAlong(install_root_, name);
    if (!move_(saved, installed)) {
      LogError("%s 无法从 %s 移回", name.c_str(), backup.c_str());
      all = false;
    }
  }
  // On any failure the journal stays, so the next start tries again.
  if (!all) return false;
  RemoveListedFiles(swap, names);
  RemoveTabledCopies(backup);
  EndRestoreJournal();
  return true;
}

bool BackupManager::FinishInterruptedRestore() {
  // No journal means no restore was cut short, which counts as success.
  if (!platform::fs::Exists(restore_journal_path())) return true;
  std::string backup;
  std::vector<std::string> names;
  if (!ReadRestoreJournal(backup, names)) {
    // Renamed into place whole, so an unreadable journal is not ours.
    LogError("无法读取 %s", restore_journal_path().c_str());
    return false;
  }
  LogInfo("上次恢复备份被中断, 继续完成 %zu 个文件", names.size());
  return RollForward(backup, names);
}

bool BackupForMicroPatch(std::uint32_t package_version, int micro_number) {
  // Both free functions build a manager from the shared UpdateContext paths for a single call.
  BackupManager manager(Context().install_root, Context().download_directory);
  return manager.BackupForMicroPatch(package_version, micro_number);
}

bool RestoreBackup() {
  BackupManager manager(Context().install_root, Context().download_directory);
  return manager.RestoreBackup();
}

}  // namespace kestra::patch
