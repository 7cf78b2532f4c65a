/*
 * Saves copies of the installed files a package will touch before it is applied, records them in a
 * journal, and can put them back. Touched reads the package's sections for the names and write
 * sizes. Save checks free space, copies existing files aside under a VerifyTable, then writes the
 * journal. Commit removes the journal and drops the copies. Restore copies files back and removes
 * files that had not existed. Recover restores an interrupted run from its journal. saved_ is
 * filled by Save or ReadJournal, used by Restore, and cleared by Discard.
 */
#include "updater/app/package_guard.h"

#include <algorithm>
#include <set>

#include "platform/file_name.h"
#include "platform/fs.h"
#include "updater/log/log.h"
#include "updater/patch/apply_package.h"
#include "updater/patch/backup.h"
#include "updater/patch/bz_update_helper.h"
#include "updater/patch/package_format.h"
#include "updater/patch/verify_table.h"

namespace kestra::app {
namespace {

constexpr char kJournalHeader[] = "kestra rollback journal 1";
constexpr char kJournalEnd[] = "end";
// The journal, the table and new folders: small, but not nothing.
constexpr std::uint64_t kSpaceMargin = 1u << 20;
// A journal is a few lines per touched file; larger is not ours.
constexpr std::uint64_t kMaxJournalBytes = 64u << 20;

// With no separator the parent is ".": "a.dat" gives ".", while "data\\a.dat" gives "data".
std::string ParentOf(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  return last == std::string_view::npos ? std::string(".") : std::string(path.substr(0, last));
}

// Each journal entry is one line, so a name holding CR or LF could not be read back.
bool FitsOnALine(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

PackageGuard::PackageGuard(std::string install_root, std::string download_directory)
    : install_root_(std::move(install_root)), download_directory_(std::move(download_directory)) {}

std::string PackageGuard::folder() const { return download_directory_ + "/" + kGuardFolder; }
std::string PackageGuard::journal_path() const { return download_directory_ + "/" + kJournalName; }

PackageTouch PackageGuard::Touched(std::uint32_t version, std::string_view file_name,
                                   std::string_view download_directory) {
  PackageTouch touch;
  std::set<std::string> seen;
  // Unsafe names are dropped without error, and of two spellings of one file only the first is
  // kept.
  auto add = [&](const std::string& name) {
    if (!patch::IsSafeRelativeName(name)) return;
    std::string normal = patch::NormalizeRelative(name);
    // Names of one file on the players' disks are saved once.
    if (seen.insert(platform::file_name::Key(normal)).second) touch.names.push_back(normal);
  };
  patch::BzUpdateHelper reader;
  if (!reader.Open(version, file_name, std::string(download_directory) + "/" + std::string(file_name))) {
    touch.error_text = reader.error_text();
    return touch;
  }
  for (;;) {
    const std::uint8_t* record = reader.ReadSection();
    if (record == nullptr) {
      // A null section means either the end or an error; end_flag tells them apart, and only an
      // error sets readable false with the reader's text.
      touch.readable = reader.end_flag();
      if (!touch.readable) touch.error_text = reader.error_text();
      break;
    }
    const patch::SectionView section = patch::ViewSection(record);
    const std::string_view data(reinterpret_cast<const char*>(section.data), section.data_length);
    if (platform::file_name::Same(section.name, patch::kDeleteListName)) {
      for (const std::string& name : patch::ParseDeleteList(data)) add(name);
    } else if (platform::file_name::Same(section.name, patch::kMoveListName)) {
      for (const patch::MoveItem& item : patch::ParseMoveList(data)) {
        add(item.source);
        // A move touches both its source and its target path: source "a.dat" with destination
        // "data" adds "a.dat" and "data\\a.dat".
        add(item.destination + "\\" + item.source);
      }
    } else {
      add(std::string(section.name));
      if (patch::IsSafeRelativeName(section.name)) {
        // A modi section leaves a file of target_length bytes, and other sections one of
        // data_length; Save uses this for the growth estimate.
        const std::uint64_t size = section.kind == patch::kKindModi ? section.target_length
                                                                     : section.data_length;
        touch.writes.emplace_back(patch::NormalizeRelative(section.name), size);
      }
    }
  }
  return touch;
}

bool PackageGuard::EnoughSpace(std::uint64_t copies, std::uint64_t largest_growth) const {
  const auto guard_free = platform::fs::FreeSpace(download_directory_);
  const auto install_free = platform::fs::FreeSpace(install_root_);
  if (!guard_free || !install_free) return true;  // unknown: the writes will tell
  // On one volume the copies and the growth draw on the same free space: 10 MiB of copies plus 5
  // MiB of growth need 16 MiB free with the margin.
  if (platform::fs::SameVolume(download_directory_, install_root_))
    return *guard_free >= copies + largest_growth + kSpaceMargin;
  return *guard_free >= copies + kSpaceMargin && *install_free >= largest_growth + kSpaceMargin;
}

bool PackageGuard::CopyAside(patch::VerifyTable& table, const std::string& installed,
                             const std::string& name) const {
  const std::string copy = folder() + "/" + name;
  if (platform::fs::Exists(copy)) return false;  // not ours: never replaced
  if (!table.WritePending(name)) return false;
  patch::MakeDirsAlong(folder(), name);
  // The copy, its sync and the parent folder's sync all come before the table marks the file as
  // added; any failed step returns false.
  return platform::fs::CopyFile(installed, copy, true) && platform::fs::SyncFile(copy) &&
         platform::fs::SyncDirectory(ParentOf(copy)) && table.AddFile(name);
}

GuardResult PackageGuard::Save(const PackageTouch& touch) {
  saved_.clear();
  if (!touch.readable) return GuardResult::Unreadable;
  // The copies of an unfinished earlier update are still needed for its restore, so a new save
  // must not discard them.
  if (JournalPending()) {
    LogError("上次更新未完成的改动尚未还原");
    return GuardResult::Failed;
  }
  std::uint64_t copies = 0;
  for (const std::string& name : touch.names) {
    if (!FitsOnALine(name)) {
      LogError("更新包中的文件名不合法: %s", name.c_str());
      return GuardResult::Failed;
    }
    const std::string installed = install_root_ + name;
    // Only regular files not reached through a link count toward the copies; a missing file counts
    // 0.
    if (platform::fs::NoLinkBelow(install_root_, name) && platform::fs::IsRegularFile(installed))
      copies += platform::fs::FileSize(installed).value_or(0);
  }
  // Sections are written one at a time and the copies stay until the end.
  std::uint64_t growth = 0;
  // Only the largest single increase counts: a file going from 3 MB to 8 MB needs 5 MB, and a file
  // that shrinks counts 0.
  for (const auto& [name, size] : touch.writes) {
    const std::uint64_t now = platform::fs::FileSize(install_root_ + name).value_or(0);
    if (size > now) growth = std::max(growth, size - now);
  }
  if (!EnoughSpace(copies, growth)) {
    LogError("硬盘空间不够: 保存 %llu 字节, 最大写入 %llu 字节",
             static_cast<unsigned long long>(copies), static_cast<unsigned long long>(growth));
    return GuardResult::NoSpace;
  }

  Discard();
  const std::string copies_folder = folder();
  platform::fs::MakeDirectories(copies_folder);
  {
    // The table names each copy before it is made, so that copies left by a
    // killed run are known as ours and the next Discard removes them.
    patch::VerifyTable table(copies_folder + "/" + std::string(patch::kVerifyTableName),
                             copies_folder, patch::VerifyTable::Mode::Write);
    for (const std::string& name : touch.names) {
      const std::string installed = install_root_ + name;
      // Through a link nothing is copied; the package refuses to write there.
      if (!platform::fs::NoLinkBelow(install_root_, name)) continue;
      // existed means a regular file, so it is copied (F). Something present that is not a regular
      // file is recorded as P, and Restore leaves it alone. An absent name is N, so Restore
      // deletes a file the package created.
      Saved entry{name, platform::fs::IsRegularFile(installed), platform::fs::Exists(installed)};
      if (entry.existed && !CopyAside(table, installed, name)) {
        LogError("无法保存 %s, 不能安全地更新", name.c_str());
        table.Write();  // names what was copied, for the removal
        saved_.clear();
        Discard();
        return GuardResult::Failed;
      }
      saved_.push_back(std::move(entry));
    }
    if (!table.Write()) {
      saved_.clear();
      Discard();
      return GuardResult::Failed;
    }
  }
  // The journal is written only after the table, so the journal's presence means every listed copy
  // was made.
  if (!WriteJournal()) {
    LogError("无法写入 %s", journal_path().c_str());
    saved_.clear();
    Discard();
    return GuardResult::Failed;
  }
  return GuardResult::Saved;
}

bool PackageGuard::WriteJournal() const {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const Saved& entry : saved_) {
    // Each entry is its kind letter, a space and the name, for example "F data\\a.dat".
    text += entry.existed ? "F " : entry.present ? "P " : "N ";
    text += entry.name;
    text += "\n";
  }
  text += std::string(kJournalEnd) + "\n";
  // Whole or absent: written aside, durable, then renamed into place.
  const std::string path = journal_path();
  const std::string fresh = path + ".new";
  platform::fs::RemoveFile(fresh);
  return platform::fs::WriteWholeFile(fresh, text) && platform::fs::SyncFile(fresh) &&
         platform::fs::MoveFile(fresh, path, false) &&
         platform::fs::SyncDirectory(download_directory_);
}

bool PackageGuard::ReadJournal() {
  saved_.clear();
  std::string text;
  if (!platform::fs::ReadWholeFile(journal_path(), text, kMaxJournalBytes)) return false;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, because the loop stops at the end of the text: "h\nF
  // x\nend\n" gives three lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Without the header and the closing "end" line the text is not a complete journal and is
  // refused.
  if (lines.size() < 2 || lines.front() != kJournalHeader || lines.back() != kJournalEnd)
    return false;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Each entry must be at least one kind letter, a space and one name character.
    if (line.size() < 3 || line[1] != ' ') return false;
    const std::string name = line.substr(2);
    if (!patch::IsSafeRelativeName(name)) return false;
    const char kind = line[0];
    if (kind != 'F' && kind != 'P' && kind != 'N') return false;
    saved_.push_back({name, kind == 'F', kind != 'N'});
  }
  return true;
}

void PackageGuard::EndJournal() const {
  platform::fs::RemoveFile(journal_path());
  platform::fs::SyncDirectory(download_directory_);
}

bool PackageGuard::JournalPending() const { return platform::fs::Exists(journal_path()); }

bool PackageGuard::Restore() {
  bool all = true;
  for (const Saved& entry : saved_) {
    const std::string installed = install_root_ + entry.name;
    if (!platform::fs::NoLinkBelow(install_root_, entry.name)) {
      // Never ours: the package refused to write through it.
      LogError("%s 经由链接指向安装目录之外, 不还原", entry.name.c_str());
      continue;
    }
    if (entry.existed) {
      patch::MakeDirsAlong(install_root_, entry.name);
      // The read-only flag is cleared so that the copy can overwrite the installed file.
      platform::fs::SetReadOnly(installed, false);
      if (!platform::fs::CopyFile(folder() + "/" + entry.name, installed, false) ||
          !platform::fs::SyncFile(installed)) {
        LogError("还原 %s 失败", entry.name.c_str());
        all = false;
      }
    } else if (!entry.present && platform::fs::IsRegularFile(installed)) {
      if (!platform::fs::RemoveFile(installed)) {
        LogError("删除 %s 失败", entry.name.c_str());
        all = false;
      } else {
        platform::fs::SyncDirectory(ParentOf(installed));
      }
    }
  }
  // On any failure the journal and the copies stay, so a later Recover can try the restore again.
  if (!all) return false;
  EndJournal();
  Discard();
  return true;
}

void PackageGuard::Commit() {
  // The journal goes first: a stop between the two steps leaves only copies, and Recover then
  // discards them.
  EndJournal();
  Discard();
}

bool PackageGuard::Recover() {
  if (!JournalPending()) {
    // A run killed before its journal or after it ended leaves only copies.
    Discard();
    return true;
  }
  if (!ReadJournal()) {
    // Renamed into place whole, so an unreadable journal is not ours.
    LogError("无法读取 %s", journal_path().c_str());
    return false;
  }
  LogInfo("上次更新被中断, 还原其改动的 %zu 个文件", saved_.size());
  return Restore();
}

void PackageGuard::Discard() {
  saved_.clear();
  patch::RemoveTabledCopies(folder());
}

}  // namespace kestra::app
