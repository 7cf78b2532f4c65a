/*
 * Keeps a table of backup file names with their sizes, written while copies are made and read back
 * to check them. In Write mode AddFile sizes each copy under the base directory, and Write or the
 * destructor stores the table as "name size" lines. WritePending stores it with one more name
 * first. In Read mode the constructor loads the entries and Verify compares them with the files on
 * disk.
 */
#include "updater/patch/verify_table.h"

#include <charconv>
#include <cstdio>
#include <functional>

#include "platform/fs.h"
#include "updater/log/log.h"
#include "updater/patch/package_format.h"

namespace kestra::patch {

std::int64_t SizeOfFile(std::string_view path) {
  platform::fs::File file;
  if (!file.Open(path, platform::fs::Access::Read, platform::fs::Disposition::OpenExisting))
    return -1;
  const auto size = file.Size();
  // Returns -1 when the file cannot be opened or sized, so it never equals a loaded size.
  return size ? *size : -1;
}

VerifyTable::VerifyTable(std::string table_path, std::string base_directory, Mode mode)
    : mode_(mode), table_path_(std::move(table_path)), base_directory_(std::move(base_directory)) {
  if (mode_ == Mode::Read) Load();
}

VerifyTable::~VerifyTable() {
  // Writes only when Write was never called, even if that call failed.
  if (mode_ == Mode::Write && !written_) Write();
}

namespace {

// Calls on_line with each line of the table file (line end removed); false
// when the file cannot be read.
bool ForEachLine(std::string_view table_path, const std::function<void(std::string_view)>& on_line) {
  std::string text;
  if (!platform::fs::ReadWholeFile(table_path, text, kMaxVerifyTableBytes)) return false;
  std::size_t start = 0;
  // Unlike the line split of package_format.cpp, a trailing "\n" adds no empty last line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }
  return true;
}

}  // namespace

void VerifyTable::Load() {
  // An unreadable table leaves entries_ empty, which Verify reports as a failure.
  ForEachLine(table_path_, [this](std::string_view line) {
    // Split at every single space: exactly two fields make an entry.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
      return;
    const std::string_view name = line.substr(0, space);
    const std::string_view number = line.substr(space + 1);
    std::int64_t size = 0;
    const auto [rest, error] = std::from_chars(number.data(), number.data() + number.size(), size);
    if (error != std::errc() || rest != number.data() + number.size()) return;
    // A size is never negative; -1 would match the "cannot size" of a missing copy.
    if (size < 0) return;
    if (!IsSafeRelativeName(name)) {
      LogError("备份验证表中的文件名不合法，已跳过：%s", std::string(name).c_str());
      return;
    }
    entries_.push_back(Entry{std::string(name), size});
  });
}

bool VerifyTable::AddFile(std::string_view name) {
  if (mode_ != Mode::Write) return false;
  const std::int64_t size = SizeOfFile(base_directory_ + "/" + std::string(name));
  // A copy that cannot be sized gets no entry, and AddFile returns false.
  if (size < 0) return false;
  entries_.push_back(Entry{std::string(name), size});
  return true;
}

bool VerifyTable::Verify() const {
  // An empty table proves nothing, so it fails like a missing or resized copy.
  if (mode_ != Mode::Read || entries_.empty()) return false;
  for (const Entry& entry : entries_) {
    const std::int64_t size = SizeOfFile(base_directory_ + "/" + entry.name);
    if (size < 0 || size != entry.size) return false;
  }
  return true;
}

std::vector<std::string> VerifyTable::Names() const {
  std::vector<std::string> names;
  for (const Entry& entry : entries_) names.push_back(entry.name);
  return names;
}

std::string VerifyTable::Format(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& entry : entries) {
    char digits[32];
    // Each entry becomes "name size" followed by "\r\n", e.g. "a/b.dat 120\r\n"; Load splits it
    // back at the single space.
    std::snprintf(digits, sizeof digits, " %lld\r\n", static_cast<long long>(entry.size));
    text += entry.name;
    text += digits;
  }
  return text;
}

namespace {

// Whole or not at all: a kill while the table is rewritten must never lose
// the names of the copies already made.
bool WriteTableFile(const std::string& path, const std::string& text) {
  return platform::fs::WriteFileDurably(path, text, true);
}

}  // namespace

bool VerifyTable::Write() {
  if (mode_ != Mode::Write) return false;
  // Set before writing, so the destructor does not repeat a failed write.
  written_ = true;
  return WriteTableFile(table_path_, Format(entries_));
}

bool VerifyTable::WritePending(std::string_view name) {
  if (mode_ != Mode::Write) return false;
  // The name is written with size 0 but not added to entries_; AddFile adds it later with its real
  // size.
  std::vector<Entry> listed = entries_;
  listed.push_back(Entry{std::string(name), 0});
  return WriteTableFile(table_path_, Format(listed));
}

std::vector<std::string> VerifyTable::WrittenNames(std::string_view table_path) {
  std::vector<std::string> names;
  ForEachLine(table_path, [&names](std::string_view line) {
    // Splits at the last space and never reads the size. A name written by WritePending, or one
    // containing spaces, is still returned if IsSafeRelativeName accepts it.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) return;
    const std::string_view name = line.substr(0, space);
    if (IsSafeRelativeName(name)) names.emplace_back(name);
  });
  return names;
}

}  // namespace kestra::patch
