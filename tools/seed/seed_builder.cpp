/*
 * Turns a directory of files into a downloader task: a gzip seed listing every file with its MD5
 * and the MD5 of each fixed-size block, and a torrent naming the seed, its servers and the total
 * size. Build runs the steps in a fixed order: option checks, a sorted recursive listing, per-file
 * size and count checks, hashing, encoding with read-back checks, then copying and writing.
 * Nothing is written below the output directory until every check and all hashing have passed.
 * Describe reverses the process, reading a torrent and its seed back into printable lines.
 */
#include "tools/seed/seed_builder.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "downloader/net/http_server_manager.h"
#include "downloader/storage/seed_file.h"
#include "downloader/storage/seed_limits.h"
#include "platform/fs.h"
#include "shared/signing/digest.h"

namespace kestra::seed {
namespace {

namespace fs = platform::fs;

// DescribeFiles refuses any file above this before file.size is narrowed to 32 bits, so the
// narrowing cast never drops bits.
constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFFull;  // sizes in the seed are 32-bit
// Files are read in pieces of at most 1 MiB, or of one block when blocks are smaller.
constexpr std::size_t kReadPiece = 1u << 20;
constexpr const char* kSeedSuffix = ".seed";

// Characters a name cannot carry when it is also the tail of a URL.
bool UrlSafe(const std::string& name) {
  // Applied to the torrent name and to every file name, since each becomes the last segment of a
  // URL under the server root.
  return name.find_first_of(" %?#\"<>\\") == std::string::npos;
}

// Depth first; only files are collected, as paths relative to root joined with '/'. The count is
// checked before each push, so out never exceeds kMaxSeedFiles. The first failure ends the whole
// walk, and out keeps whatever was gathered before it.
bool WalkTree(const std::string& root, const std::string& prefix, std::vector<std::string>& out,
              std::string& error) {
  const std::string dir = prefix.empty() ? root : root + "/" + prefix;
  auto entries = fs::ListDirectory(dir);
  if (!entries) {
    error = "cannot read directory " + dir;
    return false;
  }
  for (const fs::DirEntry& entry : *entries) {
    // For example, prefix "maps" and entry "a.pak" give "maps/a.pak".
    const std::string name = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.is_directory) {
      if (!WalkTree(root, name, out, error)) return false;
    } else {
      if (out.size() >= zelt::kMaxSeedFiles) {
        error = "too many files (at most " + std::to_string(zelt::kMaxSeedFiles) + ")";
        return false;
      }
      out.push_back(name);
    }
  }
  return true;
}

// Lets HashFile feed each buffer to two running digests at once: one for the whole file and one
// for the current block.
struct DigestContext {
  kestra::signing::Md5Stream stream;
  void Update(const char* data, std::size_t size) { stream.Add(data, size); }
  // The digest so far; the context starts again empty.
  zelt::Md5Digest Final() { return stream.Finish(); }
};

// Digests of the whole file and of each block; the parts tile the file.
// read: told the bytes of each piece read.
bool HashFile(const std::string& path, zelt::FileEntry& file, std::uint32_t block_size,
              const std::function<void(std::uint64_t)>& read, std::string& error) {
  fs::File in;
  if (!in.Open(path, fs::Access::Read, fs::Disposition::OpenExisting)) {
    error = "cannot open " + path;
    return false;
  }
  DigestContext whole, part;
  // For example, a 4096-byte block gives a 4096-byte buffer, while an 8 MiB block gives a 1 MiB
  // buffer and is read in 8 pieces. block_size is never 0 here because CheckOptions refuses it.
  std::string buffer(std::min<std::size_t>(kReadPiece, block_size), '\0');
  std::uint64_t offset = 0;
  std::uint32_t part_id = 0;
  // A zero-byte file yields no parts, and its whole-file digest is that of no bytes.
  while (offset < file.size) {
    // Only the last block can be short. With a size of 2,500,000 and blocks of 1,048,576, the
    // starts are 0, 1,048,576 and 2,097,152, and the last length is 402,848.
    const std::uint32_t length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, file.size - offset));
    std::uint32_t left = length;
    while (left > 0) {
      const std::size_t piece = std::min<std::size_t>(left, buffer.size());
      // file.size came from an earlier size query, so a file that shrank since then fails here.
      if (!in.ReadExact(buffer.data(), piece)) {
        error = "cannot read " + path + " (did it change while being read?)";
        return false;
      }
      whole.Update(buffer.data(), piece);
      part.Update(buffer.data(), piece);
      left -= static_cast<std::uint32_t>(piece);
      // Progress is reported per piece, not per block, so a large block still moves the count
      // steadily.
      read(piece);
    }
    // Part ids count from 0 within each file. The offset fits in 32 bits because the file size is
    // at most kMaxFileBytes.
    file.parts.push_back({part_id++, static_cast<std::uint32_t>(offset), length, part.Final()});
    offset += length;
  }
  file.md5 = whole.Final();
  return true;
}

// "out/maps/a.pak" gives "out/maps"; a path without a slash gives ".".
std::string Parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool SameDirectory(const std::string& a, const std::string& b) {
  // Trailing slashes are stripped so that "out/" and "out" compare equal. The size check keeps a
  // lone "/" intact.
  auto norm = [](const std::string& p) {
    std::string n = fs::NativePath(p);
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  return norm(a) == norm(b);
}

}  // namespace

// The URL is everything before the first '<', and the factor is the text between that '<' and a
// final '>'. For example, "u<12>" has size 5 and open 1, giving url "u" and factor text substr(2,
// 2) = "12". "u<>" fails the size check, since 3 < 4. out is reset first, so a plain URL leaves
// the factor at its value-initialized default.
bool ParseCdnOption(const std::string& text, zelt::TorrentCdn& out) {
  out = {};
  const std::size_t open = text.find('<');
  out.url = text.substr(0, open);
  if (out.url.empty()) return false;
  if (open == std::string::npos) return true;
  if (text.back() != '>' || text.size() < open + 3) return false;
  return zelt::ParseDecimalI32(text.substr(open + 1, text.size() - open - 2), out.factor);
}

bool ParseTrackerOption(const std::string& text, zelt::TorrentTracker& out) {
  // The last colon splits the text, so an address that contains colons keeps all but the last one.
  // ip and port are stored before the length check, so out may be partly filled when the function
  // returns false.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::uint32_t port = 0;
  if (!zelt::ParseDecimalU32(text.substr(colon + 1), port) || port == 0 || port > 0xFFFF) return false;
  out.ip = text.substr(0, colon);
  out.port = static_cast<std::uint16_t>(port);
  return out.ip.size() <= zelt::kMaxTorrentEntryBytes;
}

bool CheckOptions(const BuildOptions& options, std::string& error) {
  if (options.files_dir.empty() || options.out_dir.empty() || options.torrent_name.empty()) {
    error = "--files, --out and --torrent are required";
    return false;
  }
  if (options.block_size == 0) {
    error = "--block-size must be a number of bytes above 0";
    return false;
  }
  if (options.cdns.empty() && options.trackers.empty()) {
    error = "give at least one --cdn URL or --tracker IP:PORT: a torrent must name a server";
    return false;
  }
  // The combined cap is checked first; the smaller CDN-only cap follows.
  if (options.cdns.size() + options.trackers.size() > zelt::kMaxTorrentServers) {
    error = "too many --cdn and --tracker entries";
    return false;
  }
  // The core's server table is smaller than what a torrent can name: a task
  // it would refuse is not published.
  if (options.cdns.size() > zelt::kMaxCdnServers) {
    error = "too many --cdn servers: the downloader core takes at most " +
            std::to_string(zelt::kMaxCdnServers);
    return false;
  }
  for (const zelt::TorrentCdn& cdn : options.cdns) {
    if (cdn.url.size() > zelt::kMaxCdnUrlBytes) {
      error = "--cdn URL of " + std::to_string(cdn.url.size()) +
              " bytes: the downloader core takes at most " + std::to_string(zelt::kMaxCdnUrlBytes);
      return false;
    }
  }
  // The suffixed name is checked, so the test covers the file actually written, and the bare name
  // must also be fit for a URL.
  const std::string seed_name = options.torrent_name + kSeedSuffix;
  if (!zelt::IsSafeRelativeName(seed_name) || !UrlSafe(options.torrent_name)) {
    error = "--torrent " + options.torrent_name + " is not a plain relative name";
    return false;
  }
  if (options.config_path.size() > zelt::kMaxTorrentEntryBytes) {
    error = "--config is too long";
    return false;
  }
  if (options.delete_names.size() > zelt::kMaxDeleteNames) {
    error = "too many --delete names";
    return false;
  }
  // Delete names are only checked to be safe relative names; they need not exist among the task's
  // files.
  for (const std::string& name : options.delete_names) {
    if (!zelt::IsSafeRelativeName(name)) {
      error = "--delete " + name + " is not a relative name inside the download directory";
      return false;
    }
  }
  return true;
}

namespace {

// What the files of a task add up to.
struct TaskTotals {
  // The sum over all files of ceil(size / block_size).
  std::uint64_t parts = 0;
  // The sum of the file sizes; this becomes the torrent's totalSize.
  std::uint64_t bytes = 0;
};

// The task's files, sorted; a task rebuilt in its own folder leaves out its
// previous torrent and seed, which are not task files.
bool ListTaskFiles(const BuildOptions& options, const std::string& seed_name, bool in_place,
                   std::vector<std::string>& names, std::string& error) {
  if (!fs::IsDirectory(options.files_dir)) {
    error = "--files " + options.files_dir + " is not a directory";
    return false;
  }
  if (!WalkTree(options.files_dir, "", names, error)) return false;
  // Sorting makes the seed's file order, and so the file ids, independent of the order the
  // directory listing returns.
  std::sort(names.begin(), names.end());
  // Only exact matches of the torrent and seed names are removed, so a previous build's outputs
  // are not hashed as task files.
  if (in_place)
    std::erase_if(names, [&](const std::string& n) { return n == options.torrent_name || n == seed_name; });
  return true;
}

// The seed's file entries without their digests: every check that needs no
// reading first, so a bad tree fails at once.
bool DescribeFiles(const BuildOptions& options, const std::vector<std::string>& names, const std::string& seed_name,
                   zelt::SeedDocument& seed, TaskTotals& totals, std::string& error) {
  for (const std::string& name : names) {
    const std::string path = options.files_dir + "/" + name;
    if (!zelt::IsSafeRelativeName(name) || !UrlSafe(name)) {
      error = "file name " + name + " cannot be served (blank, %, ?, #, quote, <, > or backslash)";
      return false;
    }
    // Reached only when building into another directory. Such a file would share its output path
    // with the torrent or seed written there.
    if (name == options.torrent_name || name == seed_name) {
      error = "file " + name + " has the name of the torrent or of its seed";
      return false;
    }
    const std::optional<std::uint64_t> size = fs::FileSize(path);
    if (!size) {
      error = "cannot read the size of " + path;
      return false;
    }
    if (*size > kMaxFileBytes) {
      error = "file " + name + " is " + std::to_string(*size) +
              " bytes: a task's file must be below 4 GiB (sizes are 32-bit)";
      return false;
    }
    // This is a rounded-up division. For example, 2,500,000 bytes in 1,048,576-byte blocks gives
    // 3,548,575 / 1,048,576 = 3 parts. The limit is checked after each file, so the walk stops as
    // soon as it is crossed.
    totals.parts += (*size + options.block_size - 1) / options.block_size;
    if (totals.parts > zelt::kMaxSeedParts) {
      error = "more than " + std::to_string(zelt::kMaxSeedParts) + " blocks: choose a larger --block-size";
      return false;
    }
    zelt::FileEntry file;
    // File ids start at 1 in listing order; the torrent gives the seed id 0.
    file.id = static_cast<std::uint32_t>(seed.files.size() + 1);
    file.name = name;
    file.size = static_cast<std::uint32_t>(*size);
    totals.bytes += *size;
    seed.files.push_back(std::move(file));
  }
  return true;
}

bool HashFiles(const BuildOptions& options, zelt::SeedDocument& seed, std::uint64_t total_bytes,
               std::string& error) {
  std::uint64_t hashed = 0;
  // Accumulates the pieces every HashFile call reports into one running total across all files.
  const auto read = [&](std::uint64_t bytes) {
    hashed += bytes;
    if (options.progress) options.progress(hashed, total_bytes);
  };
  // Reports 0 of total before any reading, so a caller sees progress start even for a task with no
  // bytes.
  read(0);
  for (zelt::FileEntry& file : seed.files) {
    if (!HashFile(options.files_dir + "/" + file.name, file, options.block_size, read, error)) return false;
  }
  return true;
}

// The gzip seed and the torrent that names it, each one checked to read
// back as the core reads it.
bool EncodeSeedAndTorrent(const BuildOptions& options, const zelt::SeedDocument& seed, const std::string& seed_name,
                          std::uint64_t total_bytes, std::string& gz, std::string& torrent_text, std::string& error) {
  const std::string text = zelt::WriteSeedText(seed);
  gz = zelt::GzipBytes(text);
  // Both the plain text and its gzip form must fit the downloader's limits; either one failing
  // asks for larger blocks, which means fewer parts.
  if (text.size() > zelt::kMaxSeedTextBytes || gz.size() > zelt::kMaxSeedFileBytes) {
    error = "the seed would be too large for the downloader: choose a larger --block-size";
    return false;
  }
  // The written text is parsed again so that a seed the reader would refuse is never published.
  if (!zelt::ParseSeedText(text)) {
    error = "internal error: the seed written does not read back";
    return false;
  }
  zelt::TorrentInfo torrent;
  torrent.cdnList = options.cdns;
  torrent.trackers = options.trackers;
  torrent.totalSize = total_bytes;
  torrent.defaultConfigFile = options.config_path;
  torrent.seed.id = 0;
  torrent.seed.name = seed_name;
  // The size and MD5 are taken from the gzip bytes, which are exactly what Build writes to disk.
  torrent.seed.size = static_cast<std::uint32_t>(gz.size());
  torrent.seed.md5 = zelt::Md5Of(gz);
  torrent_text = zelt::WriteTorrent(torrent);
  if (!zelt::ParseTorrent(torrent_text)) {
    error = "internal error: the torrent written does not read back";
    return false;
  }
  return true;
}

// Mirrors each relative path below out_dir, creating parent directories first. It stops at the
// first failure, and copies already made stay in place.
bool CopyFilesOut(const BuildOptions& options, const zelt::SeedDocument& seed, std::string& error) {
  for (const zelt::FileEntry& file : seed.files) {
    const std::string to = options.out_dir + "/" + file.name;
    if (!fs::MakeDirectories(Parent(to)) || !fs::CopyFile(options.files_dir + "/" + file.name, to, false)) {
      error = "cannot copy " + file.name + " to " + to + ": " + fs::LastErrorText();
      return false;
    }
  }
  return true;
}

}  // namespace

bool Build(const BuildOptions& options, BuildReport& report, std::string& error) {
  if (!CheckOptions(options, error)) return false;
  const std::string seed_name = options.torrent_name + kSeedSuffix;
  // When the source and output directories are the same, the files are already in place and are
  // not copied.
  const bool in_place = SameDirectory(options.files_dir, options.out_dir);
  std::vector<std::string> names;
  zelt::SeedDocument seed;
  TaskTotals totals;
  if (!ListTaskFiles(options, seed_name, in_place, names, error) ||
      !DescribeFiles(options, names, seed_name, seed, totals, error) ||
      !HashFiles(options, seed, totals.bytes, error))
    return false;
  // The delete list is set after hashing and adds nothing to the totals.
  seed.delete_list = options.delete_names;

  std::string gz, torrent_text;
  if (!EncodeSeedAndTorrent(options, seed, seed_name, totals.bytes, gz, torrent_text, error)) return false;
  // Copies finish before the seed and torrent are written, so a failed copy leaves no new torrent
  // behind.
  if (!in_place && !CopyFilesOut(options, seed, error)) return false;
  report.torrent_path = options.out_dir + "/" + options.torrent_name;
  report.seed_path = options.out_dir + "/" + seed_name;
  // The seed is written before the torrent, so the torrent this run writes never names a seed that
  // is not yet on disk.
  if (!fs::MakeDirectories(Parent(report.seed_path)) || !fs::WriteWholeFile(report.seed_path, gz) ||
      !fs::WriteWholeFile(report.torrent_path, torrent_text)) {
    error = "cannot write " + report.torrent_path + ": " + fs::LastErrorText();
    return false;
  }
  report.files = static_cast<std::uint32_t>(seed.files.size());
  report.parts = totals.parts;
  report.total_bytes = totals.bytes;
  return true;
}

// Output lines are appended to text, never replacing what it already holds.
bool Describe(const std::string& torrent_path, std::string& text, std::string& error) {
  std::string torrent_text;
  if (!fs::ReadWholeFile(torrent_path, torrent_text, zelt::kMaxTorrentBytes)) {
    error = "cannot read " + torrent_path;
    return false;
  }
  const std::optional<zelt::TorrentInfo> torrent = zelt::ParseTorrent(torrent_text);
  if (!torrent) {
    error = torrent_path + " is not a torrent";
    return false;
  }
  text += "torrent " + torrent_path + "\n";
  for (const zelt::TorrentCdn& cdn : torrent->cdnList) {
    text += "http " + cdn.url + " " + std::to_string(cdn.factor) + "\n";
  }
  for (const zelt::TorrentTracker& tracker : torrent->trackers) {
    text += "tracker " + tracker.ip + ":" + std::to_string(tracker.port) + "\n";
  }
  text += "config " + torrent->defaultConfigFile + "\n";
  text += "total " + std::to_string(torrent->totalSize) + "\n";

  // The seed name is resolved beside the torrent, as the server root lays them out.
  const std::string seed_path = Parent(torrent_path) + "/" + torrent->seed.name;
  std::string seed_bytes;
  if (!fs::ReadWholeFile(seed_path, seed_bytes, zelt::kMaxSeedFileBytes)) {
    error = "cannot read the seed " + seed_path;
    return false;
  }
  // The seed is intact only when both its byte count and its MD5 match what the torrent records.
  const bool intact = seed_bytes.size() == torrent->seed.size && zelt::Md5Of(seed_bytes) == torrent->seed.md5;
  text += "seed " + torrent->seed.name + " " + std::to_string(torrent->seed.size) + " " +
          zelt::Md5Text(torrent->seed.md5) + (intact ? " ok" : " MISMATCH") + "\n";
  // A digest mismatch does not stop the listing. Text is filled in full first, and false is
  // returned only at the end.
  const std::optional<std::string> seed_text = zelt::InflateSeed(seed_bytes);
  const std::optional<zelt::SeedDocument> seed = seed_text ? zelt::ParseSeedText(*seed_text) : std::nullopt;
  if (!seed) {
    error = seed_path + " is not a readable seed";
    return false;
  }
  for (const zelt::FileEntry& file : seed->files) {
    text += "file " + std::to_string(file.id) + " " + std::to_string(file.size) + " " + zelt::Md5Text(file.md5) +
            " " + file.name + "\n";
    for (const zelt::PartEntry& part : file.parts) {
      text += "  block " + std::to_string(part.id) + " " + std::to_string(part.start) + " " +
              std::to_string(part.length) + " " + zelt::Md5Text(part.md5) + "\n";
    }
  }
  for (const std::string& name : seed->delete_list) text += "delete " + name + "\n";
  if (!intact) {
    error = "the seed does not match the torrent's digest";
    return false;
  }
  return true;
}

}  // namespace kestra::seed
