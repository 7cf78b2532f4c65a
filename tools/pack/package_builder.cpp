/*
 * Builds an update package by comparing two directory trees and writing one section per changed
 * file into one bzip2-compressed stream. ListTree gathers sorted relative names from both trees.
 * BuildPackage decides, for each file of the new tree, whether it is skipped, patched with
 * MakePatchRecords or added whole, and PackageWriter frames each choice as a section. The writer
 * must be opened before any section is added. The delete list, the move list and the trailer
 * follow the file sections, and Finish comes last; BuildPackage keeps that order.
 */
#include "tools/pack/package_builder.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <thread>

#include "platform/file_name.h"
#include "platform/fs.h"
#include "tools/pack/bz_parallel_writer.h"
#include "updater/patch/bz_update_helper.h"
#include "updater/patch/package_format.h"

namespace kestra::pack {

using patch::AppendLe32;

namespace {

// The largest slice handed to the compressor per Write call, so a 3 MiB section goes in as three 1
// MiB slices.
constexpr std::size_t kWritePiece = 1u << 20;

// Each record is a little-endian 32-bit forward skip, a 32-bit length and then the bytes, so every
// record costs 8 bytes of header.
void AppendRecord(std::string& out, std::size_t skip, std::string_view bytes) {
  AppendLe32(out, static_cast<std::uint32_t>(skip));
  AppendLe32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// Walks the tree depth-first and appends files as paths relative to root, joined with "/". One
// unreadable directory anywhere fails the whole listing.
bool ListInto(const std::string& root, const std::string& relative,
              std::vector<std::string>& names) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  const auto entries = platform::fs::ListDirectory(dir);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.is_directory) {
      if (!ListInto(root, name, names)) return false;
    } else {
      names.push_back(name);
    }
  }
  return true;
}

// Reads at most patch::kMaxSectionDataLength bytes; on failure the message names the path, and the
// caller returns it as the build's error.
bool ReadFile(const std::string& path, std::string& out, std::string& error) {
  if (!platform::fs::ReadWholeFile(path, out, patch::kMaxSectionDataLength)) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// Removed names are joined into a newline-separated list, so a CR or LF would split one name into
// two lines. ">>" is the separator the move list uses between source and destination. Empty names
// and names with a space at either end are refused too.
bool ListLineSafe(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  return name.find_first_of("\r\n") == std::string_view::npos &&
         name.find(">>") == std::string_view::npos;
}

}  // namespace

// Emits one record per run of differing bytes inside the common length; runs separated by fewer
// than kMergeGap equal bytes merge. Example: old "abcdefghijklmnop" (16 bytes) and new
// "abXdefghijYlmnopQR" (18 bytes). The first difference is at 2, and the 7 equal bytes before the
// Y at 10 merge, so end becomes 11. Only 5 equal bytes remain before common, which is fewer than
// 8, so end jumps to 18. The result is one record: skip 2, 16 bytes.
std::string MakePatchRecords(std::string_view old_data, std::string_view new_data) {
  std::string out;
  const std::size_t common = std::min(old_data.size(), new_data.size());
  const bool longer = new_data.size() > common;
  auto differs = [&](std::size_t k) { return old_data[k] != new_data[k]; };
  // The first differing byte at or after i, a block at a time where equal.
  auto next_difference = [&](std::size_t i) {
    // Compares 4096-byte blocks with memcmp and scans byte by byte only inside a block known to
    // differ. Returns common when nothing differs.
    while (i < common) {
      const std::size_t block = std::min<std::size_t>(4096, common - i);
      if (std::memcmp(old_data.data() + i, new_data.data() + i, block) != 0) {
        while (!differs(i)) ++i;
        return i;
      }
      i += block;
    }
    return common;
  };

  std::size_t position = 0;  // where the file stands after the last record
  std::size_t i = next_difference(0);
  // Each pass builds one record, starting at the difference at i. Its skip is measured from
  // position, where the previous record ended, not from the start of the file.
  while (i < common) {
    const std::size_t start = i;
    std::size_t end = i + 1;  // one past the last byte this record writes
    for (;;) {
      // k stops at the next differing byte, at common, or after kMergeGap equal bytes. A gap of 7
      // equal bytes is rewritten; a gap of 8 ends the record.
      std::size_t k = end;
      while (k < common && k - end < kMergeGap && !differs(k)) ++k;
      if (k < common && k - end < kMergeGap) {
        end = k + 1;  // a short equal gap is cheaper to rewrite
        continue;
      }
      break;
    }
    if (longer && common - end < kMergeGap) end = new_data.size();  // joins the new tail
    AppendRecord(out, start - position, new_data.substr(start, end - start));
    position = end;
    // Once a record reaches common, the shared range is done; otherwise the search resumes past
    // the record's end.
    i = end >= common ? common : next_difference(end);
  }
  // Covers the case where new_data is longer and no record reached its end. Example: equal 10-byte
  // and 14-byte prefixes give skip 10 and 4 bytes.
  if (longer && position < new_data.size())
    AppendRecord(out, common - position, new_data.substr(common));
  // Empty when new_data equals old_data or equals a prefix of it; the length comes from the target
  // length the caller sets.
  return out;
}

PackageWriter::PackageWriter() = default;

// bz_ is destroyed before file_ is closed because the compressor was built on that FILE*; after
// Finish, both are already cleared.
PackageWriter::~PackageWriter() {
  bz_.reset();
  if (file_ != nullptr) std::fclose(file_);
}

// Writes the magic, version and spare uncompressed (12 bytes), then starts a level-9 stream on the
// same FILE* with one worker per reported hardware thread. If the header write fails, file_ stays
// open until the destructor closes it.
bool PackageWriter::Open(const std::string& path, std::string_view magic,
                         std::uint32_t version, std::uint32_t spare) {
  if (magic.size() != 4) {
    error_ = "the magic must be four bytes";
    return false;
  }
  file_ = std::fopen(platform::fs::NativePath(path).c_str(), "wb");
  if (file_ == nullptr) {
    error_ = "cannot create " + path;
    return false;
  }
  std::string header(magic);
  AppendLe32(header, version);
  AppendLe32(header, spare);
  if (std::fwrite(header.data(), header.size(), 1, file_) != 1) {
    error_ = "cannot write " + path;
    return false;
  }
  bz_ = std::make_unique<ParallelBzWriter>(file_, 9, std::thread::hardware_concurrency());
  return true;
}

// Fails at once before Open succeeds or after Finish, because bz_ is null then. Stops at the first
// failed slice; earlier slices stay written.
bool PackageWriter::WriteRaw(std::string_view bytes) {
  if (bz_ == nullptr) return false;
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), kWritePiece);
    if (!bz_->Write(bytes.substr(0, piece))) {
      error_ = "bzip2 write failed";
      return false;
    }
    bytes.remove_prefix(piece);
  }
  return true;
}

// All integers are little-endian 32-bit, and the name length counts the NUL. For name "a.txt" and
// 3 data bytes, the head is 12 + 6 + 4 = 22 bytes.
bool PackageWriter::AddSection(std::uint32_t kind, std::uint32_t target_length,
                               std::string_view name, std::string_view data) {
  std::string head;
  AppendLe32(head, kind);
  AppendLe32(head, target_length);
  AppendLe32(head, static_cast<std::uint32_t>(name.size() + 1));
  head.append(name);
  head.push_back('\0');
  AppendLe32(head, static_cast<std::uint32_t>(data.size()));
  return WriteRaw(head) && WriteRaw(data);
}

// The file is closed even when ending the stream fails; a second Finish returns false because bz_
// is gone.
bool PackageWriter::Finish() {
  if (bz_ == nullptr) return false;
  const bool finished = bz_->Finish();
  bz_.reset();
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!finished || !closed) {
    error_ = "cannot finish the package";
    return false;
  }
  return true;
}

// Sorting byte-wise gives the same section order for the same tree.
bool ListTree(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  if (!ListInto(dir, "", names)) return false;
  std::sort(names.begin(), names.end());
  return true;
}

bool BuildPackage(const BuildOptions& options, BuildReport& report, std::string& error) {
  report = BuildReport{};
  if (options.magic != patch::kMagicDu1t && options.magic != patch::kMagicZb1t) {
    error = "the magic must be DU1T or ZB1T";
    return false;
  }
  std::vector<std::string> old_names, new_names;
  if (!ListTree(options.old_dir, old_names)) {
    error = "cannot read the old tree " + options.old_dir;
    return false;
  }
  if (!ListTree(options.new_dir, new_names)) {
    error = "cannot read the new tree " + options.new_dir;
    return false;
  }
  // Old files by the name players' disks know them under: a file whose
  // name changes only in case or trailing dots is one file there, patched
  // rather than added and then deleted.
  std::map<std::string, std::string> old_by_key;
  // emplace keeps the first name per key, and old_names is sorted, so the byte-wise smallest
  // spelling is the one patched.
  for (const std::string& name : old_names) old_by_key.emplace(platform::file_name::Key(name), name);

  // The tree the file sections must leave behind: the new tree with every
  // moved file still at its source, since the moves come last.
  std::map<std::string, std::string> wanted;  // name -> file of the new tree
  // Each new file starts mapped to itself; moves then re-key some entries to their source name.
  for (const std::string& name : new_names) wanted[name] = name;
  std::string move_text;
  if (!options.move_list_file.empty()) {
    if (!platform::fs::ReadWholeFile(options.move_list_file, move_text, 16u << 20)) {
      error = "cannot read the move list " + options.move_list_file;
      return false;
    }
    std::set<std::string> used;
    for (const patch::MoveItem& item : patch::ParseMoveList(move_text)) {
      // The destination names a directory under which the source keeps its own relative path, so
      // "a.pak >> data" expects data/a.pak in the new tree.
      const std::string relative = item.destination + "/" + item.source;
      if (!patch::IsSafeRelativeName(item.source) || !patch::IsSafeRelativeName(relative)) {
        error = "move list entry leaves the tree: " + item.source + " >> " + item.destination;
        return false;
      }
      const std::string source = patch::NormalizeRelative(item.source);
      const std::string destination = patch::NormalizeRelative(relative);
      // A move onto the same file on disk changes nothing, so it is dropped before the duplicate
      // check.
      if (platform::file_name::Same(source, destination)) continue;
      // One set holds both sources and destinations, so any second mention of a name fails.
      if (!used.insert(source).second || !used.insert(destination).second) {
        error = "move list names a file twice: " + item.source;
        return false;
      }
      auto found = wanted.find(destination);
      // found->second != destination catches an entry that an earlier move already re-keyed.
      if (found == wanted.end() || found->second != destination) {
        error = "the new tree lacks the moved file " + destination;
        return false;
      }
      if (wanted.count(source) != 0) {
        error = "the new tree still has the moved file " + source;
        return false;
      }
      // The file is written under its source name with the destination's content, so it is patched
      // against the old file at the source and then moved.
      wanted.erase(found);
      wanted[source] = destination;
      ++report.moved;
    }
  }

  std::set<std::string> wanted_keys;
  // Removal is judged by key, so an old file differing only in case or trailing dots is patched
  // rather than deleted.
  for (const auto& entry : wanted) wanted_keys.insert(platform::file_name::Key(entry.first));
  std::vector<std::string> removed;
  for (const std::string& name : old_names)
    if (wanted_keys.count(platform::file_name::Key(name)) == 0) removed.push_back(name);
  for (const std::string& name : removed) {
    if (!ListLineSafe(name)) {
      error = "a removed file cannot be named in the delete list: " + name;
      return false;
    }
  }

  report.output = options.output.empty()
                      ? patch::PackageFileName(options.version, options.micro)
                      : options.output;
  PackageWriter writer;
  if (!writer.Open(report.output, options.magic, options.version)) {
    error = writer.error();
    return false;
  }
  // Progress counts the new tree's bytes as they are read.
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  // Sizes come from the filesystem before reading; a file whose size cannot be read counts as 0.
  if (options.progress) {
    for (const auto& entry : wanted)
      total += platform::fs::FileSize(options.new_dir + "/" + entry.second).value_or(0);
    options.progress(0, total);
  }
  for (const auto& [name, from] : wanted) {
    std::string new_data;
    if (!ReadFile(options.new_dir + "/" + from, new_data, error)) return false;
    done += new_data.size();
    // Reporting max(total, done) keeps done within total; with total 100 and done 120, the report
    // is 120 of 120.
    if (options.progress) options.progress(done, total > done ? total : done);
    bool written;
    if (auto old = old_by_key.find(platform::file_name::Key(name)); old != old_by_key.end()) {
      std::string old_data;
      if (!ReadFile(options.old_dir + "/" + old->second, old_data, error)) return false;
      // Identical files get no section and no count, although their bytes were already counted as
      // progress.
      if (old_data == new_data) continue;
      const std::string records = MakePatchRecords(old_data, new_data);
      // MODI is chosen only when the records are strictly smaller than the file; a tie goes to
      // ADDF.
      if (records.size() < new_data.size()) {
        written = writer.AddSection(patch::kKindModi, static_cast<std::uint32_t>(new_data.size()),
                                    name, records);
        ++report.modified;
      } else {
        written = writer.AddSection(patch::kKindAddf, 0, name, new_data);
        ++report.added;
      }
    } else {
      written = writer.AddSection(patch::kKindAddf, 0, name, new_data);
      ++report.added;
    }
    if (!written) {
      error = writer.error();
      return false;
    }
  }
  // Each name ends with "\n", and the list follows all file sections.
  if (!removed.empty()) {
    std::string list;
    for (const std::string& name : removed) list += name + "\n";
    if (!writer.AddSection(patch::kKindAddf, 0, patch::kDeleteListName, list)) {
      error = writer.error();
      return false;
    }
    report.deleted = static_cast<int>(removed.size());
  }
  // The move list is stored verbatim and after the delete list, matching the tree the sections
  // leave behind.
  if (!options.move_list_file.empty() &&
      !writer.AddSection(patch::kKindAddf, 0, patch::kMoveListName, move_text)) {
    error = writer.error();
    return false;
  }
  // The trailer goes raw into the compressed stream before Finish flushes and closes the file.
  if (!writer.WriteRaw(kTrailer) || !writer.Finish()) {
    error = writer.error();
    return false;
  }
  return true;
}

}  // namespace kestra::pack
