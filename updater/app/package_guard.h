// Keeps a package from leaving the installation half changed, even when the
// process is killed or the machine stops at any instruction.
//
// Before the package's first change, every installed file it may write,
// delete or move is copied aside (each copy durable) and then a journal is
// made durable that names those copies and the files that did not exist.
// While the journal exists the installation may be half changed: a failed
// package, or the next start after a kill, puts the copies back and removes
// the files that did not exist, and only then removes the journal. So every
// kill leaves either the state before the package (which the next run brings
// forward again) or the package fully applied. Packages applied before it
// stay applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestra::patch {
class VerifyTable;
}

namespace kestra::app {

// Folder under the download directory that holds the copies.
inline constexpr char kGuardFolder[] = "rollback";
// File under the download directory: the package in progress (see above).
inline constexpr char kJournalName[] = "rollback.journal";

// What a package touches, read from the package itself.
struct PackageTouch {
  // Its file sections, its delete list, both ends of its moves; names that
  // could leave the install root are left out.
  std::vector<std::string> names;
  // Each file it writes with the length it leaves (the last section for a
  // name counts): a file written in place needs only what it grows by.
  std::vector<std::pair<std::string, std::uint64_t>> writes;
  bool readable = false;  // the whole package could be read
  std::string error_text;  // the reader's, when it could not
};

enum class GuardResult { Saved, Unreadable, NoSpace, Failed };

class PackageGuard {
 public:
  PackageGuard(std::string install_root, std::string download_directory);

  static PackageTouch Touched(std::uint32_t version, std::string_view file_name,
                              std::string_view download_directory);

  // Checks the space that the copies and the package's largest write (the
  // most one file grows by) need,
  // copies the installed files aside and makes the journal durable. Nothing in
  // the installation is touched; on NoSpace nothing at all is written.
  GuardResult Save(const PackageTouch& touch);
  // Puts every saved file back and removes the ones that did not exist, then
  // ends the journal; false when one could not be restored (the journal and
  // the copies then stay, for the next start).
  bool Restore();
  // The package is fully applied: ends the journal, then drops the copies.
  void Commit();

  // At start-up: rolls back a package that a killed run left half applied.
  // True when there was nothing to do or the rollback succeeded.
  bool Recover();
  bool JournalPending() const;

  std::string folder() const;
  std::string journal_path() const;

 private:
  struct Saved {
    std::string name;
    bool existed = false;  // a file, copied aside
    bool present = false;  // anything at all stood there
  };
  bool CopyAside(patch::VerifyTable& table, const std::string& installed,
                 const std::string& name) const;
  bool EnoughSpace(std::uint64_t copies, std::uint64_t largest_growth) const;
  bool WriteJournal() const;
  bool ReadJournal();
  void EndJournal() const;
  // Drops the copies: the files the folder's table names, the table and the
  // folders that became empty (copies left by a killed run included).
  void Discard();

  std::string install_root_;
  std::string download_directory_;
  std::vector<Saved> saved_;
};

}  // namespace kestra::app
