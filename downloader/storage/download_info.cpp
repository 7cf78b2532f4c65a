/*
 * Implements one task's information files. AcquireSeed gets the torrent from a kept copy or from
 * the HTTP servers, checked against a signed manifest when release keys require it, and applies
 * its trackers, CDNs and configuration address. It then reuses the local seed if its MD5 matches,
 * or downloads the seed again. RegisterFiles reads the seed, refuses clashing names, deletes the
 * listed files, merges the resume file with the seed's files and hands them to the registrar,
 * either restoring saved progress or verifying every file. Afterwards OnPartWritten records parts
 * under resume_mutex_ and a lazily started saver thread writes snapshots, while write_mutex_ and
 * written_generation_ keep an older snapshot from replacing a newer one on disk.
 */
#include "downloader/storage/download_info.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "downloader/framework/log.h"
#include "downloader/net/http_requester.h"
#include "downloader/services/config_service.h"
#include "downloader/services/shell_info.h"
#include "downloader/storage/seed_file.h"
#include "downloader/storage/seed_limits.h"
#include "downloader/storage/seed_names.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/invariant.h"
#include "platform/process.h"
#include "shared/protocol/protocol.h"
#include "shared/signing/release_manifest.h"

namespace zelt {
namespace {

namespace fs = platform::fs;

constexpr const char* kModule = "DownloadInfo";
// Each fetch loop goes over the whole server list this many times, pausing retry_pause_ms_ between
// passes but not after the last.
constexpr int kPasses = 3;
// Torrent and manifest requests get both an idle and a total limit; seed requests set only the
// idle limit.
constexpr std::uint32_t kTorrentIdleMs = 3000;
constexpr std::uint32_t kTorrentTotalMs = 30000;
constexpr std::uint32_t kSeedIdleMs = 5000;
constexpr std::uint32_t kSeedChunkBytes = 1024;
// WriteResume writes to the resume path plus this suffix and renames it over the resume file;
// DeleteInfoFiles removes a leftover one.
constexpr const char* kResumeTempSuffix = ".tmp";

namespace proto = kestra::protocol;

void SendError(const char* value) { InteractiveValue(proto::kKeyError, "%s", value); }

// Keeps a body in memory up to a bound; a longer body is refused.
class BoundedBodySink : public HttpCallback {
 public:
  explicit BoundedBodySink(std::size_t limit) : limit_(limit) {}
  bool OnData(const char* data, std::uint32_t length, std::uint32_t offset) override {
    // Refuses a chunk that does not start exactly at the current end of the body, so gaps and
    // repeats are rejected, and a chunk that would pass limit_; e.g. with limit 100 and 90 bytes
    // held, 20 bytes at offset 90 are refused.
    if (offset != body_.size() || body_.size() + length > limit_) return false;
    body_.append(data, length);
    return true;
  }
  const std::string& body() const { return body_; }
  void Clear() { body_.clear(); }

 private:
  std::size_t limit_;
  std::string body_;
};

// Writes the seed body into the open seed file at its offsets; never beyond
// the size the torrent announced.
class GetSeedSyncCallback : public HttpCallback {
 public:
  GetSeedSyncCallback(fs::File& file, std::uint32_t max_bytes) : file_(file), max_bytes_(max_bytes) {}
  bool OnData(const char* data, std::uint32_t length, std::uint32_t offset) override {
    // The sum is taken in 64 bits so it cannot wrap below the bound; e.g. offset 4294967290 plus
    // length 10 would wrap to 4 in 32 bits.
    if (static_cast<std::uint64_t>(offset) + length > max_bytes_) return false;
    return file_.Seek(offset) && file_.WriteAll(std::string_view(data, length));
  }

 private:
  fs::File& file_;
  std::uint32_t max_bytes_;
};

// The runtime's 15-bit generator, seeded per call site.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint32_t seed) : state_(seed) {}
  std::uint32_t Next() {
    // Linear congruential step modulo 2^32; bits 16 to 30 of the new state are returned, so every
    // value lies in 0..32767.
    state_ = state_ * 214013u + 2531011u;
    return (state_ >> 16) & 0x7FFFu;
  }

 private:
  std::uint32_t state_;
};

// Exactly one slash is inserted and neither side is trimmed.
std::string JoinUrl(const std::string& base, const std::string& path) { return base + "/" + path; }

}  // namespace

DownloadInfo::DownloadInfo(ConfigService& config, IFileRegistrar& registrar)
    : config_(config), registrar_(registrar) {}

// Names are appended by plain concatenation, so info_folder must already end with its separator;
// the postfix goes on the seed, past seed and resume names but not on the torrent name.
void DownloadInfo::BuildPaths(const std::string& info_folder) {
  const std::string& postfix = config_.params().postfix;
  info_folder_ = info_folder;
  torrent_path_ = info_folder + kTorrentFileName;
  seed_path_ = info_folder + kSeedFileName + postfix;
  seed_past_path_ = info_folder + kSeedPastFileName + postfix;
  resume_path_ = info_folder + kResumeFileName + postfix;
  config_.set_info_file_paths({seed_path_, seed_past_path_, resume_path_});
}

void DownloadInfo::CleanupForRepair(const std::string& info_folder) {
  // Paths are built first: with an empty info_folder_, DeleteInfoFiles would do nothing.
  BuildPaths(info_folder);
  DeleteInfoFiles();
}

void DownloadInfo::DeleteInfoFiles() {
  // files_deleted_ is set under write_mutex_, the lock WriteResume holds, so a save in progress
  // finishes before the deletion and any later save returns false instead of recreating the resume
  // file.
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (info_folder_.empty()) return;
  files_deleted_ = true;
  for (const std::string* path : {&resume_path_, &seed_path_, &seed_past_path_, &torrent_path_}) {
    fs::RemoveFile(*path);
  }
  fs::RemoveFile(resume_path_ + kResumeTempSuffix);
  fs::RemoveEmptyDirectory(info_folder_);
}

bool DownloadInfo::AcquireSeed(const std::string& info_folder) {
  BuildPaths(info_folder);
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    // Cleared so that saves work again after an earlier DeleteInfoFiles on this object.
    files_deleted_ = false;
  }
  if (!FetchTorrent()) {
    config_.SetState(kGetSeedMd5Fail);
    SendError(proto::kErrDownloadTorrent);
    return false;
  }
  ZLOG(log::kNotice, kModule, "获取Torrent成功");
  // Loaded only after ApplyTorrentText has set the configuration address from the torrent.
  config_.LoadConfigFromServer();
  // CheckLocalSeed and FetchSeed use this descriptor's name, size and MD5.
  seed_descriptor_ = torrent_.seed;
  if (CheckLocalSeed()) {
    ZLOG(log::kNotice, kModule, "校验种子文件成功");
    return true;
  }
  if (!FetchSeed()) {
    config_.SetState(kDownloadSeedFileFail);
    SendError(proto::kErrDownloadSeed);
    return false;
  }
  ZLOG(log::kNotice, kModule, "校验种子文件成功");
  return true;
}

bool DownloadInfo::ApplyTorrentText(const std::string& text) {
  std::optional<TorrentInfo> parsed = ParseTorrent(text);
  if (!parsed) return false;
  // Trackers and CDNs replace the configured ones only when the torrent lists any; an empty list
  // keeps what is configured, while the configuration address is replaced every time.
  if (!parsed->trackers.empty()) {
    std::vector<TrackerAddress> trackers;
    for (const TorrentTracker& t : parsed->trackers) trackers.push_back({t.ip, t.port});
    config_.set_tracker_list(std::move(trackers));
  }
  if (!parsed->cdnList.empty()) {
    std::vector<CdnEntry> cdns;
    for (const TorrentCdn& c : parsed->cdnList) cdns.push_back({c.url, c.factor});
    config_.set_cdn_list(std::move(cdns));
  }
  config_.set_server_config_address(parsed->defaultConfigFile);
  torrent_ = std::move(*parsed);
  // The digest is of the exact text received or read, not of the parsed form.
  torrent_md5_ = Md5Of(text);
  return true;
}

bool DownloadInfo::FetchTorrent() {
  ZLOG(log::kNotice, kModule, "正在获取种子信息");
  config_.SetState(kGetSeedMd5);
  const bool download_mode = config_.mode() == kModeDownload;
  const ReleaseKeys& keys = config_.release_keys();
  // A kept copy carries no signature: with a key the task is fetched again.
  if (download_mode && !keys.required() && fs::Exists(torrent_path_)) {
    std::string text;
    if (fs::ReadWholeFile(torrent_path_, text, kMaxTorrentBytes) && ApplyTorrentText(text)) return true;
  }
  const std::vector<std::string> servers = config_.http_list();
  if (servers.empty()) {
    ZLOG(log::kError, kModule, "Empty http list");
    return false;
  }
  HttpRequester requester;
  // One sink serves every attempt; Clear before each request drops what a failed attempt left in
  // it.
  BoundedBodySink sink(kMaxTorrentBytes);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const std::string& base : servers) {
      const std::string url = JoinUrl(base, config_.params().torrent_path);
      ZLOG(log::kNotice, kModule, "Try to get torrent from: %s", url.c_str());
      RequestDescriptor request;
      request.url = url;
      request.idleTimeout = kTorrentIdleMs;
      request.totalTimeout = kTorrentTotalMs;
      request.chunkSize = kSeedChunkBytes;
      request.sink = &sink;
      sink.Clear();
      const std::int32_t result = requester.Get(request);
      if (result < 0) {
        ZLOG(log::kWarning, kModule, "Get torrent try fail, ErrorCode: %d, \nHeader:\n%s", result,
             requester.HeaderText().c_str());
        ZLOG(log::kWarning, kModule, "Can not get torrent from: %s", url.c_str());
        // A negative result is a failure: the connection is closed and the next server is tried.
        requester.Close();
        continue;
      }
      // Only the signature check decides here; an unsigned or mismatching torrent moves on to the
      // next server with nothing applied.
      if (keys.required() && !TorrentIsSigned(requester, url, sink.body())) continue;
      if (!ApplyTorrentText(sink.body())) {
        ZLOG(log::kWarning, kModule, "Read torrent error");
        continue;
      }
      if (download_mode) {
        // Only download mode keeps a copy; if writing it fails, this is logged and the fetched
        // torrent is still used.
        if (!fs::MakeDirectories(info_folder_) || !fs::WriteWholeFile(torrent_path_, sink.body())) {
          ZLOG(log::kError, kModule, "Write torrent file error!");
        }
      }
      return true;
    }
    if (pass + 1 < kPasses) {
      ZLOG(log::kNotice, kModule, "Try again %dms later, %d retries remaining.",
           static_cast<int>(retry_pause_ms_), kPasses - pass - 1);
      platform::clock::SleepMs(retry_pause_ms_);
    }
  }
  return false;
}

bool DownloadInfo::TorrentIsSigned(HttpRequester& requester, const std::string& url, const std::string& text) {
  const std::string manifest_url = url + kestra::signing::kManifestSuffix;
  BoundedBodySink sink(kestra::signing::kMaxManifestBytes);
  RequestDescriptor request;
  request.url = manifest_url;
  request.idleTimeout = kTorrentIdleMs;
  request.totalTimeout = kTorrentTotalMs;
  request.chunkSize = kSeedChunkBytes;
  request.sink = &sink;
  const std::int32_t result = requester.Get(request);
  // A failed manifest fetch still reaches Check, with an empty manifest, so the refusal reason
  // comes from the key check and the error code is logged beside it.
  if (result < 0) requester.Close();
  // Nothing of the task is applied before its signature holds.
  const kestra::signing::DocumentTrust trust =
      config_.release_keys().Check(url, result < 0 ? std::string() : sink.body(), text);
  if (trust == kestra::signing::DocumentTrust::Ok) return true;
  ZLOG(log::kError, kModule, "Torrent from %s refused: %s (%s, %d)", url.c_str(),
       std::string(kestra::signing::DocumentTrustText(trust)).c_str(), manifest_url.c_str(), result);
  return false;
}

bool DownloadInfo::CheckLocalSeed() {
  // Without a seed file, any resume file is removed, because its progress has no seed to belong
  // to.
  if (!fs::IsRegularFile(seed_path_)) {
    ZLOG(log::kNotice, kModule, "种子文件不存在");
    if (fs::Exists(resume_path_)) {
      ZLOG(log::kNotice, kModule, "续传信息文件存在, 将其删除.");
      fs::RemoveFile(resume_path_);
    }
    return false;
  }
  std::string bytes;
  bool matches = false;
  // A seed that cannot be read counts as not matching.
  if (fs::ReadWholeFile(seed_path_, bytes, kMaxSeedFileBytes)) {
    matches = Md5Of(bytes) == seed_descriptor_.md5;
  } else {
    ZLOG(log::kWarning, kModule, "Open seed file to verify error.");
  }
  if (matches) return true;
  ZLOG(log::kNotice, kModule, "种子文件校验不通过");
  // Without a resume file the stale seed stays in place; FetchSeed truncates it before writing the
  // new one.
  if (fs::Exists(resume_path_)) {
    // The resume data belongs to the old seed: both leave together, and the
    // old seed is kept as the previous one.
    ZLOG(log::kNotice, kModule, "种子文件已更新, 且存在旧种子文件");
    fs::RemoveFile(resume_path_);
    fs::RemoveFile(seed_past_path_);
    fs::MoveFile(seed_path_, seed_past_path_, true);
  }
  return false;
}

// Each attempt reopens and truncates the seed file and writes the body at its offsets. It then
// reads the whole file back and accepts it only when the requester's count equals the file size
// and the bytes hash to the descriptor's MD5.
bool DownloadInfo::FetchSeed() {
  config_.SetState(kDownloadSeedFile);
  const std::vector<std::string> servers = config_.http_list();
  if (servers.empty()) {
    ZLOG(log::kError, kModule, "Http list is empty");
    return false;
  }
  HttpRequester requester;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const std::string& base : servers) {
      fs::MakeDirectories(info_folder_);
      fs::File file;
      // Truncated on every attempt: a longer stale seed must not survive
      // below a shorter new one.
      if (!file.Open(seed_path_, fs::Access::ReadWrite, fs::Disposition::OpenAlways) || !file.SetLength(0)) {
        ZLOG(log::kError, kModule, "Open seed file to write error.");
        return false;
      }
      const std::string url = JoinUrl(base, seed_descriptor_.name);
      ZLOG(log::kNotice, kModule, "Try to get seed from: %s", url.c_str());
      ZLOG(log::kNotice, kModule, "Requesting seed: %s", url.c_str());
      // The bound is the smaller of the announced size and the overall seed limit, so a body
      // longer than announced is refused while it arrives.
      GetSeedSyncCallback sink(file, std::min<std::uint32_t>(seed_descriptor_.size, kMaxSeedFileBytes));
      RequestDescriptor request;
      request.url = url;
      request.idleTimeout = kSeedIdleMs;
      request.chunkSize = kSeedChunkBytes;
      request.sink = &sink;
      const std::int32_t result = requester.Get(request);
      if (result >= 0) {
        std::string bytes;
        const std::int64_t size = file.Size().value_or(-1);
        // A size that cannot be read becomes -1 and fails here, as does a file above the limit; an
        // empty file skips ReadExact.
        bool read_ok = size >= 0 && static_cast<std::uint64_t>(size) <= kMaxSeedFileBytes;
        if (read_ok) {
          bytes.resize(static_cast<std::size_t>(size));
          read_ok = file.Seek(0) && (size == 0 || file.ReadExact(bytes.data(), bytes.size()));
        }
        file.Close();
        // E.g. a result of 1000 with a 1000-byte file still fails if its MD5 differs, and the next
        // server is tried.
        if (read_ok && result == size && Md5Of(bytes) == seed_descriptor_.md5) return true;
        ZLOG(log::kWarning, kModule, "seed file md5 check error, http recv length = %d, file read length = %d",
             static_cast<int>(result), static_cast<int>(size));
      } else {
        ZLOG(log::kWarning, kModule, "Get seed try fail, ErrorCode: %d, \nHeader:\n%s", result,
             requester.HeaderText().c_str());
        ZLOG(log::kWarning, kModule, "Can not get seed from: %s", url.c_str());
        file.Close();
        requester.Close();
      }
    }
    if (pass + 1 < kPasses) {
      ZLOG(log::kNotice, kModule, "Try again %dms later, %d retries remaining.",
           static_cast<int>(retry_pause_ms_), kPasses - pass - 1);
      platform::clock::SleepMs(retry_pause_ms_);
    }
  }
  return false;
}

bool DownloadInfo::ReadSeed() {
  ZLOG(log::kNotice, kModule, "Read seed begin");
  std::optional<SeedDocument> seed = ReadSeedFile(seed_path_);
  if (!seed) {
    ZLOG(log::kError, kModule, "Read seed error");
    SendError(proto::kErrReadSeed);
    return false;
  }
  // Names that one file system would take for one file, or that reach into
  // the information folder, make a seed that can never be laid out.
  if (const std::string clash = FindSeedNameClash(*seed, kInfoFolderName); !clash.empty()) {
    ZLOG(log::kError, kModule, "Read seed error");
    ZLOG(log::kError, kModule, "Seed names refused: %s", clash.c_str());
    SendError(proto::kErrReadSeed);
    return false;
  }
  ZLOG(log::kNotice, kModule, "Read seed end");
  seed_ = std::move(*seed);
  return true;
}

bool DownloadInfo::DeleteListedFiles() {
  ZLOG(log::kNotice, kModule, "删除列表中要求删除的文件共%d个", static_cast<int>(seed_.delete_list.size()));
  const std::string& dir = config_.current_dir();
  // Names are appended to current_dir() as they stand; the first refused name ends the task, and
  // files deleted before it stay deleted.
  for (const std::string& name : seed_.delete_list) {
    const std::string path = dir + name;
    // Deleting through a link would remove a file outside the download
    // directory: the task is refused instead.
    if (!fs::NoLinkBelow(dir, name)) {
      ZLOG(log::kError, kModule, "Refused to delete through a link: %s", path.c_str());
      InteractiveValue(proto::kKeyErrorCode, "%u", kLinkRefusedErrorCode);
      InteractiveValue(proto::kKeyErrorFile, "%s", path.c_str());
      SendError(proto::kErrOpenFile);
      return false;
    }
    // Only regular files are removed; a missing name or a directory is skipped.
    if (fs::IsRegularFile(path)) fs::RemoveFile(path);
  }
  return true;
}

void DownloadInfo::GiveEveryFileItsResumeEntry() {
  const std::uint32_t thread_id =
      static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // The seed multiplies tick count, process id and a hash of the thread id in 32 bits, wrapping on
  // overflow.
  SeededRandom random(platform::clock::TickCount() *
                      static_cast<std::uint32_t>(platform::process::CurrentPid()) * thread_id);
  for (const FileEntry& file : seed_.files) {
    const std::uint32_t r1 = random.Next();
    const std::uint32_t r2 = random.Next();
    // Two 15-bit draws are packed, so bits 15 and 31 are always 0; e.g. r1 = 3 and r2 = 5 give
    // 196613. EnsureFileResume uses emplace, so a file that already has an HTTP begin keeps it.
    EnsureFileResume(file.id, (r1 << 16) | r2);
  }
}

void DownloadInfo::RestoreOrScan(bool resume_loaded) {
  // Works on a copy, so the registrar is called without resume_mutex_ held; HTTP begin locations
  // are applied in both cases.
  const ResumeData snapshot = resume_data();
  if (resume_loaded) ZLOG(log::kNotice, kModule, "根据续传信息恢复下载状态");
  for (const auto& [file_id, location] : snapshot.http_begin) registrar_.SetHttpBegin(file_id, location);
  if (resume_loaded) {
    // With resume data the saved parts are taken back without any verification.
    for (const auto& [file_id, parts] : snapshot.completed_parts) registrar_.RestoreCompleted(file_id, parts);
    return;
  }
  ZLOG(log::kNotice, kModule, "校验客户端");
  ZLOG(log::kNotice, kModule, "进行全文件扫描");
  config_.SetState(kAllFileCheckMd5);
  // VerifyAll is handed a copy of the saved parts; whatever that map holds afterwards replaces
  // each listed file's entry, and the result is written at once.
  std::map<std::uint32_t, RangeSet> completed = snapshot.completed_parts;
  registrar_.VerifyAll(completed);
  {
    std::lock_guard<std::mutex> lock(resume_mutex_);
    for (auto& [file_id, parts] : completed) resume_.completed_parts[file_id] = std::move(parts);
  }
  SaveResumeData();
  ZLOG(log::kNotice, kModule, "全文件扫描完毕");
}

bool DownloadInfo::RegisterFiles() {
  ZLOG(log::kNotice, kModule, "RegisterFiles");
  if (!ReadSeed() || !DeleteListedFiles()) return false;

  // Order matters: loaded entries are filtered against the new seed before every seed file gets an
  // entry, so new files get a random HTTP begin and empty parts while known files keep theirs.
  const bool loaded = LoadResumeData();
  DropUnknownResumeEntries();
  GiveEveryFileItsResumeEntry();
  if (!loaded) {
    ZLOG(log::kNotice, kModule, "读取续传信息失败");
    // The past seed is only read and logged here; its contents are not used.
    if (ReadSeedFile(seed_past_path_)) {
      ZLOG(log::kNotice, kModule, "发现旧的种子文件, 进行种子对比");
    } else {
      ZLOG(log::kNotice, kModule, "读取旧种子文件失败");
    }
  } else {
    ZLOG(log::kNotice, kModule, "读取续传信息成功");
  }
  // RestoreOrScan and the start-byte count run only after the registrar has accepted the files.
  if (!registrar_.AddMultipleFiles(seed_.files)) {
    ZLOG(log::kError, kModule, "Add multiple file error");
    return false;
  }
  RestoreOrScan(loaded);
  registrar_.RecordStartBytes();
  return true;
}

// Resume entries of files the seed does not name, and part ids a file does
// not have, describe nothing that exists: they are dropped rather than kept
// in every later save.
void DownloadInfo::DropUnknownResumeEntries() {
  std::lock_guard<std::mutex> lock(resume_mutex_);
  std::map<std::uint32_t, const FileEntry*> files;
  for (const FileEntry& file : seed_.files) files.emplace(file.id, &file);
  for (auto it = resume_.completed_parts.begin(); it != resume_.completed_parts.end();) {
    auto file = files.find(it->first);
    if (file == files.end()) {
      resume_.http_begin.erase(it->first);
      it = resume_.completed_parts.erase(it);
      continue;
    }
    // The saved set is rebuilt with only the part ids the seed lists; e.g. saved {1, 2, 9} for
    // parts 1 to 4 becomes {1, 2}.
    RangeSet known;
    for (const PartEntry& part : file->second->parts) {
      if (it->second.Contains(part.id)) known.Insert(part.id);
    }
    it->second = std::move(known);
    ++it;
  }
  // A second pass drops the HTTP begin entries of unknown files that had no completed_parts entry.
  for (auto it = resume_.http_begin.begin(); it != resume_.http_begin.end();) {
    it = files.count(it->first) != 0 ? std::next(it) : resume_.http_begin.erase(it);
  }
}

void DownloadInfo::CheckInvariant() const {
  KESTRA_INVARIANT(saved_generation_ <= generation_, "saved generation ahead of the data");
}

void DownloadInfo::OnPartWritten(std::uint32_t file_id, std::uint32_t part_id) {
  std::lock_guard<std::mutex> lock(resume_mutex_);
  KESTRA_INVARIANT_CHECK;
  resume_.completed_parts[file_id].Insert(part_id);
  ++generation_;
  // The saver thread is started by the first recorded part, and never once stopping_ is set;
  // afterwards the notify only wakes it.
  if (!saver_.joinable() && !stopping_) saver_ = std::thread([this] { SaverLoop(); });
  resume_changed_.notify_one();
}

void DownloadInfo::SaverLoop() {
  std::unique_lock<std::mutex> lock(resume_mutex_);
  while (true) {
    // Wakes on stop or on unsaved changes; on stop it still writes what is unsaved and returns
    // only once nothing is left.
    resume_changed_.wait(lock, [this] { return stopping_ || saved_generation_ != generation_; });
    if constexpr (platform::invariant::kEnabled) CheckInvariant();
    if (saved_generation_ == generation_) return;  // stopping with nothing left
    // The newest data only: every change made meanwhile is in it.
    const std::uint64_t generation = generation_;
    // Copied so the disk write runs without the lock and OnPartWritten never waits for it; e.g.
    // generations 3 to 5 recorded while 2 is being written become a single write of 5.
    const ResumeData snapshot = resume_;
    lock.unlock();
    const bool ok = WriteResume(snapshot, generation);
    lock.lock();
    // SaveResumeData may have recorded a newer generation meanwhile, and only a greater one
    // replaces the saved generation and its result.
    if (generation > saved_generation_) {
      saved_generation_ = generation;
      last_save_ok_ = ok;
    }
    resume_saved_.notify_all();
  }
}

bool DownloadInfo::FlushResumeData() {
  std::unique_lock<std::mutex> lock(resume_mutex_);
  const std::uint64_t wanted = generation_;
  // Without a saver thread there is nothing to wait for, so the last recorded result is returned
  // at once.
  if (!saver_.joinable()) return last_save_ok_;
  // Any later save also satisfies this, because it only needs saved_generation_ to reach the
  // generation taken on entry.
  resume_saved_.wait(lock, [&] { return saved_generation_ >= wanted; });
  return last_save_ok_;
}

DownloadInfo::~DownloadInfo() {
  {
    std::lock_guard<std::mutex> lock(resume_mutex_);
    // Set under the lock so the saver cannot miss the notify between checking its condition and
    // waiting.
    stopping_ = true;
    resume_changed_.notify_all();
  }
  // Join lets the saver finish writing what is unsaved first.
  if (saver_.joinable()) saver_.join();
}

bool DownloadInfo::SaveResumeData() {
  ResumeData snapshot;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(resume_mutex_);
    snapshot = resume_;
    generation = generation_;
  }
  const bool ok = WriteResume(snapshot, generation);
  std::lock_guard<std::mutex> lock(resume_mutex_);
  // Uses >= so a save of the same generation records this attempt's result.
  if (generation >= saved_generation_) {
    saved_generation_ = generation;
    last_save_ok_ = ok;
  }
  resume_saved_.notify_all();
  return ok;
}

// Written beside the resume file and renamed over it, so that a crash in the
// middle of a save leaves the previous resume file whole.
bool DownloadInfo::WriteResume(const ResumeData& data, std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Checked under write_mutex_: an older snapshot that lost the race to a newer write counts as
  // done; e.g. the saver with 7 after a direct save of 9 returns true without writing.
  if (generation < written_generation_) return true;  // a newer state is on disk
  if (resume_path_.empty() || files_deleted_) return false;
  const std::string text = WriteResumeText(data);
  const std::string temp = resume_path_ + kResumeTempSuffix;
  fs::File file;
  // A first open failure is retried once after creating the folder.
  if (!file.Open(temp, fs::Access::Write, fs::Disposition::CreateAlways)) {
    fs::MakeDirectories(info_folder_);
    if (!file.Open(temp, fs::Access::Write, fs::Disposition::CreateAlways)) {
      ZLOG(log::kError, kModule, "Cannot Open File.");
      return false;
    }
  }
  const bool written = file.WriteAll(text) && file.Flush();
  file.Close();
  // On any failure the temp file is removed and written_generation_ keeps its old value.
  if (!written || !fs::MoveFile(temp, resume_path_, true)) {
    ZLOG(log::kError, kModule, "Cannot write resume file %s", resume_path_.c_str());
    fs::RemoveFile(temp);
    return false;
  }
  written_generation_ = generation;
  return true;
}

bool DownloadInfo::LoadResumeData() {
  std::string text;
  if (resume_path_.empty() || !fs::ReadWholeFile(resume_path_, text, kMaxResumeBytes)) return false;
  ResumeData data;
  // Parsing goes into a local first, so a malformed file leaves resume_ unchanged.
  if (!ReadResumeText(text, data)) return false;
  std::lock_guard<std::mutex> lock(resume_mutex_);
  resume_ = std::move(data);
  return true;
}

void DownloadInfo::EnsureFileResume(std::uint32_t file_id, std::uint32_t random_value) {
  std::lock_guard<std::mutex> lock(resume_mutex_);
  // operator[] creates an empty part set only if the file has none; emplace leaves an existing
  // HTTP begin untouched.
  resume_.completed_parts[file_id];
  resume_.http_begin.emplace(file_id, random_value);
}

ResumeData DownloadInfo::resume_data() const {
  std::lock_guard<std::mutex> lock(resume_mutex_);
  return resume_;
}

}  // namespace zelt
