// Range downloads from the CDN servers: a pool of threads, each taking a
// run of at most ten contiguous blocks from the block scheduler (priority
// segments first, then blocks no peer has), asking one server for that byte
// range and handing the body to the block storage. A run gives back only
// its own blocks; when nothing is Free any more the scheduler hands out
// end-game copies of the last blocks, and a thread without work waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/net/block_scheduler.h"
#include "downloader/net/http_block_source.h"
#include "downloader/net/http_requester.h"
#include "downloader/net/http_server_manager.h"
#include "downloader/services/parameters.h"  // kMaxHttpThreads

namespace zelt {

inline constexpr std::size_t kMaxBlocksPerRequest = 10;
// To a server that ignores Range every request costs the file from its start:
// it is asked for the rest of a file at once (bounded, as every length is).
inline constexpr std::size_t kMaxBlocksPerWholeFileRequest = 65536;
inline constexpr std::uint32_t kHttpIdleWaitMs = 100;
// A thread held back by the block store looks at its stop flag this often.
inline constexpr std::uint32_t kWriteRoomWaitMs = 50;

// One range request: the blocks it covers (of one file, contiguous) and the
// server it goes to.
struct HttpRunRequest {
  std::int32_t server_id = 0;
  std::string url;
  std::uint32_t file_id = 0;
  std::uint32_t level = 0;
  bool priority = false;
  SourceId flight = 0;  // the run's id with the scheduler
  std::vector<HttpBlockRef> blocks;
  std::uint32_t RangeStart() const { return blocks.front().start; }
  std::uint32_t RangeEnd() const { return blocks.back().start + blocks.back().length - 1; }
};

// Percent-encodes the bytes of a seed name that cannot stand in a request
// line as they are (and the path separator "\"), so that the server maps the
// path back to exactly these bytes.
std::string EncodeUrlPath(const std::string& name);

class HttpDownloader;

// The sink of one range request.
class HttpDownloadCallback : public HttpCallback {
 public:
  // abandon (optional): set when the request is to end at once; a wait for
  // the block store then ends and the data is refused.
  HttpDownloadCallback(HttpDownloader& owner, const HttpRunRequest& request,
                       const std::atomic<bool>* abandon = nullptr);
  bool OnSpeedControl(std::uint32_t bytes) override;
  bool OnData(const char* data, std::uint32_t length, std::uint32_t file_offset) override;
  void OnRecvHead(const std::string& header, const std::string& status,
                  std::uint64_t content_length) override;
  void OnFinish(HttpRequester& requester, std::int32_t result) override;

 private:
  HttpDownloader& owner_;
  std::int32_t server_id_;
  std::uint32_t file_id_;
  SourceId flight_;
  std::uint32_t range_start_;
  std::uint32_t range_end_;
  const std::atomic<bool>* abandon_;
  // The block the data reached last; the scheduler is asked once per block
  // whether the run still holds it.
  std::optional<std::uint32_t> reached_;
  // A peer announced the rest of the run: it went back, the request ends.
  bool cut_by_peers_ = false;
  // Writes bytes [lo, hi] of the range, block by block; false to end.
  bool WriteSpan(const char* from, std::uint32_t lo, std::uint32_t hi);
  // The rest of the run was completed by other sources (peers): the request
  // ends rather than fetch bytes nobody needs.
  bool rest_done_ = false;
  bool RestDone(std::uint32_t offset);
};

class DownloadThread {
 public:
  DownloadThread(HttpDownloader& owner, std::uint32_t id);
  ~DownloadThread();
  DownloadThread(const DownloadThread&) = delete;
  DownloadThread& operator=(const DownloadThread&) = delete;

  void Start();
  // Sets the stop flag and closes the socket; Join waits for the thread.
  void RequestStop();
  void Join();

  // Hands a priority request over when the thread is idle or busy with a
  // request of a lower level than level; the request it is busy with is cut
  // off. False (request untouched) when the thread keeps its work.
  bool OfferImmediate(HttpRunRequest& request, std::uint32_t level);
  bool requesting() const { return requesting_.load(); }
  std::uint32_t id() const { return id_; }

 private:
  void Loop();
  // One turn; false when the thread was idle.
  bool Turn();
  void Perform(HttpRunRequest& request);
  void IdleWait();

  HttpDownloader& owner_;
  const std::uint32_t id_;
  HttpRequester requester_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<HttpRunRequest> immediate_;
  bool stop_ = false;
  std::atomic<bool> requesting_{false};
  std::uint32_t level_ = 0;      // of the request in progress
  bool current_priority_ = false;
  bool cut_ = false;  // the request in progress was cut off for a priority one
  // Stop or cut: the request in progress ends now (read without the lock
  // by its sink while it waits for the block store).
  std::atomic<bool> abandon_{false};
  std::thread thread_;
};

class HttpDownloader {
 public:
  struct Hooks {
    // The HTTP bandwidth control; may sleep on the calling thread.
    std::function<void(std::uint32_t bytes)> speed_control;
    // Wall-clock seconds for the per-minute history.
    std::function<std::int64_t()> clock;
  };

  HttpDownloader(IHttpBlockSource& source, HttpServerManager& servers, BlockScheduler& scheduler,
                 Hooks hooks = {});
  ~HttpDownloader();
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;

  // Starts count threads (stops any running first).
  void Start(std::int32_t count);
  void Stop();
  // Grows or shrinks the pool at once.
  void SetThreadCount(std::int32_t count);
  std::size_t ThreadCount() const;
  std::size_t ActiveThreads() const;

  void SetDownloadingAllowed(bool allowed) { downloading_allowed_ = allowed; }
  bool downloading_allowed() const { return downloading_allowed_.load(); }

  std::uint64_t HttpBytes() const { return http_bytes_.load(); }
  void AddBytes(std::uint64_t n) { http_bytes_ += n; }

  // After a priority segment of the level was registered: threads that are
  // idle or busy with less urgent work are handed its blocks at once.
  void TryPriorityAlloc(std::uint32_t level);

  IHttpBlockSource& source() { return source_; }
  BlockScheduler& scheduler() { return scheduler_; }
  HttpServerManager& servers() { return servers_; }
  const Hooks& hooks() const { return hooks_; }
  std::int64_t Now() const;

  // Blocks for the next request: priority segments of at least min_level
  // first, then (allow_normal) a run of the scheduler's choice; the
  // request's blocks, level and run id are filled in. False when nothing
  // could be taken. max_run bounds a run outside the priority segments.
  bool Allocate(std::uint32_t min_level, bool allow_normal, HttpRunRequest& out,
                std::size_t max_run = kMaxBlocksPerRequest);
  // Names the URL; false (blocks returned) when the file has no name.
  bool BuildRequest(const CdnChoice& server, HttpRunRequest& request);
  // At least one block of the request is Verified or Written.
  bool AnyBlockDone(const HttpRunRequest& request);
  // The request is over: the run gives its blocks back (those still
  // incomplete and held by nobody else become Free).
  void Release(HttpRunRequest& request);

 private:
  IHttpBlockSource& source_;
  HttpServerManager& servers_;
  BlockScheduler& scheduler_;
  Hooks hooks_;
  std::atomic<bool> downloading_allowed_{true};
  std::atomic<std::uint64_t> http_bytes_{0};

  mutable std::mutex threads_mutex_;
  std::vector<std::unique_ptr<DownloadThread>> threads_;
  std::uint32_t next_thread_id_ = 0;
};

}  // namespace zelt
