/*
 * Downloads byte ranges of files over HTTP on a set of worker threads and writes what arrives into
 * the block store. Each DownloadThread loop either takes a priority request offered through
 * OfferImmediate, or gets a server, allocates a run of blocks from the scheduler under a new
 * flight id and builds its URL. It then performs one ranged GET through HttpDownloadCallback,
 * reports the outcome to the server manager and releases the flight. Each thread's mutex_ guards
 * its stop, cut, abandon and priority state, which both the thread and other callers touch.
 * threads_mutex_ guards only the list of threads.
 */
#include "downloader/net/http_downloader.h"

#include <algorithm>
#include <cinttypes>

#include "downloader/framework/log.h"
#include "platform/clock.h"

namespace zelt {
namespace {

constexpr const char* kThreadModule = "DownloadThread";
constexpr const char* kModule = "HttpDownloader";

// Produces text like "3[17] 3[18] " for logs, with a trailing space; each item is capped at 32
// bytes.
std::string BlockList(const std::vector<HttpBlockRef>& blocks) {
  std::string text;
  char item[32];
  for (const HttpBlockRef& b : blocks) {
    std::snprintf(item, sizeof item, "%u[%u] ", b.file_id, b.index);
    text += item;
  }
  return text;
}

}  // namespace

std::string EncodeUrlPath(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool plain = c > 0x20 && c < 0x7F && c != '%' && c != '#' && c != '?' && c != '\\' && c != '"';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------- callback

HttpDownloadCallback::HttpDownloadCallback(HttpDownloader& owner, const HttpRunRequest& request,
                                           const std::atomic<bool>* abandon)
    : owner_(owner),
      server_id_(request.server_id),
      file_id_(request.file_id),
      flight_(request.flight),
      range_start_(request.RangeStart()),
      range_end_(request.RangeEnd()),
      abandon_(abandon) {}

bool HttpDownloadCallback::OnSpeedControl(std::uint32_t bytes) {
  if (owner_.hooks().speed_control) owner_.hooks().speed_control(bytes);
  // Always lets the request go on; the hook can only observe, or slow the caller while it runs.
  return true;
}

bool HttpDownloadCallback::OnData(const char* data, std::uint32_t length, std::uint32_t file_offset) {
  if (length == 0) return true;
  // Only bytes of the range asked for are taken, each at its own offset.
  std::uint64_t first = file_offset;
  // The sum is done in 64 bits so that offset plus length cannot wrap past 4 GiB.
  std::uint64_t last = static_cast<std::uint64_t>(file_offset) + length - 1;
  if (last < range_start_ || first > range_end_) return true;
  std::uint64_t lo = std::max<std::uint64_t>(first, range_start_);
  std::uint64_t hi = std::min<std::uint64_t>(last, range_end_);
  // The request is stopped once the block at lo and every later block of the range are done.
  // rest_done_ lets OnFinish tell this refusal apart from a write failure.
  if (RestDone(static_cast<std::uint32_t>(lo))) {
    rest_done_ = true;
    return false;
  }
  return WriteSpan(data + (lo - first), static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
}

bool HttpDownloadCallback::WriteSpan(const char* from, std::uint32_t lo, std::uint32_t hi) {
  IHttpBlockSource& source = owner_.source();
  // Walks the span one block at a time. Each block is looked up, its run ownership is checked, the
  // thread waits for write room, and then the part inside the block is counted and written.
  for (std::uint64_t at = lo; at <= hi;) {
    // The part of this block in the span: the scheduler is asked when the
    // data enters a block whether the run still holds it.
    std::uint32_t index = 0;
    HttpBlockRef b;
    if (!source.BlockIndexAt(file_id_, static_cast<std::uint32_t>(at), index) ||
        !source.BlockAt(file_id_, index, b)) {
      return false;
    }
    // reached_ remembers the last block checked, so the scheduler is asked once per block and not
    // once per chunk. A flight of 0 skips the check.
    if (flight_ != 0 && reached_ != index) {
      if (!owner_.scheduler().HttpRunReaches(flight_, file_id_, index)) {
        cut_by_peers_ = true;
        return false;
      }
      reached_ = index;
    }
    // Example: a block at 4096 with length 4096 ends at 8191, so a span 5000–9000 writes 3192
    // bytes here and resumes at 8192.
    const std::uint64_t end = std::min<std::uint64_t>(hi, std::uint64_t{b.start} + b.length - 1);
    const auto n = static_cast<std::uint32_t>(end - at + 1);
    // Blocks waiting for the disk hold memory: while the store is over its
    // budget this thread stops reading, and TCP holds the server back.
    while (!source.WaitWriteRoom(kWriteRoomWaitMs)) {
      if (abandon_ != nullptr && abandon_->load()) return false;
    }
    owner_.AddBytes(n);
    owner_.servers().AddReceived(server_id_, n, owner_.Now());
    if (!source.Write(file_id_, from + (at - lo), static_cast<std::uint32_t>(at), n)) {
      ZLOG(log::kError, kModule, "FileSystem::Write File not found. FileID: %d", static_cast<int>(file_id_));
      return false;
    }
    at = end + 1;
  }
  return true;
}

bool HttpDownloadCallback::RestDone(std::uint32_t offset) {
  IHttpBlockSource& source = owner_.source();
  std::uint32_t index = 0;
  HttpBlockRef b;
  // It checks the block holding the offset first. The walk to the end of the range only happens if
  // that block is already done.
  if (!source.BlockIndexAt(file_id_, offset, index) || !source.BlockDone(file_id_, index)) return false;
  // Runs are short (a few blocks): the walk to the range's end is cheap,
  // and it only starts once data reaches a block that is already complete.
  for (++index; source.BlockAt(file_id_, index, b) && b.start <= range_end_; ++index) {
    if (!source.BlockDone(file_id_, index)) return false;
  }
  return true;
}

void HttpDownloadCallback::OnRecvHead(const std::string& header, const std::string& status,
                                      std::uint64_t content_length) {
  ZLOG(log::kTrace, kModule, "OnRecvHead:\n%s\n%u %u", header.c_str(),
       static_cast<unsigned>(header.size()), static_cast<unsigned>(content_length));
  owner_.servers().OnHeader(server_id_, header.size(), content_length, status);
  // A 200 that carries more than the range asked for is the whole file.
  const std::uint64_t asked = std::uint64_t{range_end_} - range_start_ + 1;
  // A 200 answer to a range not starting at 0, or one longer than the range, means the server
  // ignored Range. Example: asking for 0–4095 (4096 bytes) and getting a 200 of 1 MiB.
  if (status == "200" && (range_start_ > 0 || content_length > asked)) owner_.servers().OnRangeIgnored(server_id_);
}

void HttpDownloadCallback::OnFinish(HttpRequester& requester, std::int32_t result) {
  // Only a refusal is reported to the server manager here. Transport failures and outcomes are
  // reported by Perform once the request's cut state is known.
  if (result >= 0) {
    ZLOG(log::kTrace, kModule, "Http request ok file_id=%u", file_id_);
  } else if (result == kHttpRefused) {
    ZLOG(log::kWarning, kModule, "Http Refuse");
    owner_.servers().OnRefuse(server_id_, requester.HeaderText());
  } else if (result == kHttpTimeout) {
    ZLOG(log::kWarning, kModule, "Http Timeout");
  } else if (result == kHttpFail) {
    ZLOG(log::kWarning, kModule, "Http Fail, %s", requester.ErrorText().c_str());
  } else if (result == kHttpSpeedStop) {
    ZLOG(log::kWarning, kModule, "Speed Control Interrupt");
  } else if (result == kHttpSinkRefused && rest_done_) {
    ZLOG(log::kInfo, kModule, "Http request cut: the rest of the run came from peers file_id=%u", file_id_);
  } else if (result == kHttpSinkRefused && cut_by_peers_) {
    ZLOG(log::kInfo, kModule, "Http request cut: peers have the rest of the run file_id=%u", file_id_);
  } else if (result == kHttpSinkRefused) {
    ZLOG(log::kWarning, kModule, "Recv Control Interrupt");
    ZLOG(log::kWarning, kModule, "Http writing fail, may be too busy in writing thread");
  }
}

// ------------------------------------------------------------------ thread

DownloadThread::DownloadThread(HttpDownloader& owner, std::uint32_t id) : owner_(owner), id_(id) {}

DownloadThread::~DownloadThread() {
  // Stops and joins here, so the thread never runs Loop on a destroyed object.
  RequestStop();
  Join();
}

// The thread captures `this`, so the object must stay in place until Join.
void DownloadThread::Start() { thread_ = std::thread([this] { Loop(); }); }

// The flags are set under the lock, and the requester is stopped and closed after releasing it,
// which ends a blocking Get. abandon_ breaks the write-room wait in WriteSpan.
void DownloadThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    abandon_ = true;
  }
  wake_.notify_all();
  requester_.Stop();
  requester_.Close();
}

void DownloadThread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool DownloadThread::OfferImmediate(HttpRunRequest& request, std::uint32_t level) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused when stopping, when one offer is already waiting, or when the request in progress is
    // a priority one at this level or higher. Example: busy at level 2 takes an offer of 3 but
    // refuses an offer of 2. On refusal `request` is untouched and the caller releases it.
    if (stop_ || immediate_.has_value()) return false;
    const bool busy = requesting_.load();
    if (busy && current_priority_ && level_ >= level) return false;
    ZLOG(log::kInfo, kThreadModule, "ImmediateRequest %u %u", id_, level);
    immediate_ = std::move(request);
    if (busy) {
      // cut_ tells Perform not to hold this ended request against its server.
      cut_ = true;
      abandon_ = true;
      requester_.Close();  // the request in progress ends at once
    }
  }
  wake_.notify_all();
  return true;
}

void DownloadThread::Loop() {
  bool complete = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    // Completion is checked on every pass, so all threads end once the store holds every byte.
    if (owner_.source().IsComplete()) {
      complete = true;
      break;
    }
    // Turn returns false when there was nothing to do. The thread then sleeps until woken by a
    // stop or an offer, or until kHttpIdleWaitMs passes.
    if (!Turn()) IdleWait();
  }
  std::optional<HttpRunRequest> left;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An offer that arrived but never ran still holds scheduler blocks, so they are released here.
    left.swap(immediate_);
    stopped = stop_;
  }
  if (left) owner_.Release(*left);
  ZLOG(log::kInfo, kThreadModule, "DownloadThread finish id=%u m_stop=%d complete=%d", id_,
       stopped ? 1 : 0, complete ? 1 : 0);
}

// An offered request always goes before the thread picks a server and a run of its own.
// BuildRequest releases the run itself when it fails.
bool DownloadThread::Turn() {
  HttpRunRequest request;
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (immediate_) {
      request = std::move(*immediate_);
      immediate_.reset();
      have = true;
    }
  }
  if (!have) {
    if (!owner_.downloading_allowed() || owner_.servers().Empty()) return false;
    std::optional<CdnChoice> server = owner_.servers().GetServer();
    if (!server) {
      ZLOG(log::kWarning, kThreadModule, "http can not get a server thread_id=%u", id_);
      return false;
    }
    // Servers marked whole_files get longer runs per request.
    const std::size_t max_run = server->whole_files ? kMaxBlocksPerWholeFileRequest : kMaxBlocksPerRequest;
    // Nothing to take: every block left is complete or already asked for
    // as often as the end game allows. Nobody else's block is taken back.
    if (!owner_.Allocate(0, true, request, max_run)) {
      ZLOG(log::kTrace, kThreadModule, "http Alloc fail thread_id=%u", id_);
      return false;
    }
    if (!owner_.BuildRequest(*server, request)) return false;
  }
  Perform(request);
  return true;
}

void DownloadThread::Perform(HttpRunRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A priority request that came in meanwhile goes first; this one waits.
    if (stop_ || immediate_.has_value()) {
      owner_.Release(request);
      return;
    }
    // These fields are set before Get starts, so that OfferImmediate sees the thread as busy and
    // can cut it.
    requesting_ = true;
    cut_ = false;
    abandon_ = false;
    level_ = request.level;
    current_priority_ = request.priority;
  }
  std::uint32_t len = request.RangeEnd() - request.RangeStart() + 1;
  ZLOG(log::kTrace, kThreadModule, "http begin to download num=%u %s thread_id=%u len=%u url=%s",
       static_cast<unsigned>(request.blocks.size()), BlockList(request.blocks).c_str(), id_, len,
       request.url.c_str());
  HttpDownloadCallback sink(owner_, request, &abandon_);
  RequestDescriptor d;
  d.url = request.url;
  d.rangeStart = request.RangeStart();
  d.rangeEnd = request.RangeEnd();
  // The chunk size is the first block's length.
  d.chunkSize = request.blocks.front().length;
  d.sink = &sink;
  // Each piece is copied and hashed into its block while still in the cache.
  d.piecewise = true;
  ZLOG(log::kTrace, kThreadModule, "http thread request begin thread_id=%u", id_);
  std::uint64_t began = platform::clock::SteadyMs();
  std::int32_t ret = requester_.Get(d);
  ZLOG(log::kTrace, kThreadModule, "http thread request end thread_id=%u ret=%d len=%u t=%u", id_, ret,
       len, static_cast<unsigned>(platform::clock::SteadyMs() - began));
  bool cut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stop counts as a cut, so a shutdown never marks a server down.
    cut = cut_ || stop_;
    requesting_ = false;
    cut_ = false;
    current_priority_ = false;
    level_ = 0;
  }
  // Only a failure or a timeout of a request this thread did not cut is reported as a transport
  // failure.
  if (!cut && (ret == kHttpFail || ret == kHttpTimeout)) owner_.servers().OnTransportFailure(request.server_id);
  // Only a verified block counts: a server that fails, answers short or
  // sends wrong bytes is backed off from, whatever its status said. A
  // request we cut ourselves, or whose data we refused, says nothing about
  // the server.
  if (!cut && ret != kHttpSinkRefused && ret != kHttpSpeedStop && ret != kHttpStopped) {
    owner_.servers().OnOutcome(request.server_id, owner_.AnyBlockDone(request));
  }
  // Release runs on every path after Get, so the run's blocks go back whatever the result.
  owner_.Release(request);
}

void DownloadThread::IdleWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers a stop or an offer that came before the wait began.
  wake_.wait_for(lock, std::chrono::milliseconds(kHttpIdleWaitMs),
                 [this] { return stop_ || immediate_.has_value(); });
}

// -------------------------------------------------------------- downloader

HttpDownloader::HttpDownloader(IHttpBlockSource& source, HttpServerManager& servers, BlockScheduler& scheduler,
                               Hooks hooks)
    : source_(source), servers_(servers), scheduler_(scheduler), hooks_(std::move(hooks)) {}

HttpDownloader::~HttpDownloader() { Stop(); }

std::int64_t HttpDownloader::Now() const {
  // The clock hook wins when set; otherwise Unix seconds are used.
  return hooks_.clock ? hooks_.clock() : platform::clock::UnixSeconds();
}

void HttpDownloader::Start(std::int32_t count) {
  // Stop runs first, so Start always leaves exactly `count` new threads.
  Stop();
  count = std::clamp<std::int32_t>(count, 0, kMaxHttpThreads);
  ZLOG(log::kNotice, kModule, "开启HTTP下载线程 %d 个", count);
  SetThreadCount(count);
}

void HttpDownloader::Stop() {
  std::vector<std::unique_ptr<DownloadThread>> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // The list is taken out under the lock, then every thread is told to stop before any join.
    // This lets them wind down in parallel without threads_mutex_ held.
    threads.swap(threads_);
  }
  if (threads.empty()) return;
  ZLOG(log::kNotice, kModule, "停止HTTP下载线程 %d 个", static_cast<int>(threads.size()));
  ZLOG(log::kInfo, kModule, "HttpDownloader::Stop 1");
  for (auto& t : threads) {
    ZLOG(log::kTrace, kModule, "DownloadThread::Stop begin id=%d 0", static_cast<int>(t->id()));
    t->RequestStop();
  }
  ZLOG(log::kInfo, kModule, "HttpDownloader::Stop 2");
  for (auto& t : threads) {
    t->Join();
    ZLOG(log::kTrace, kModule, "DownloadThread::Stop end id=%d 6", static_cast<int>(t->id()));
  }
  ZLOG(log::kInfo, kModule, "HttpDownloader::Stop 3");
}

// Grows by starting threads with fresh ids and shrinks from the back; removed threads are stopped
// and joined outside the lock. Example: 4 threads and a count of 2 stop the last two.
void HttpDownloader::SetThreadCount(std::int32_t count) {
  count = std::clamp<std::int32_t>(count, 0, kMaxHttpThreads);
  std::vector<std::unique_ptr<DownloadThread>> extra;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    while (threads_.size() < static_cast<std::size_t>(count)) {
      threads_.push_back(std::make_unique<DownloadThread>(*this, next_thread_id_++));
      threads_.back()->Start();
    }
    while (threads_.size() > static_cast<std::size_t>(count)) {
      extra.push_back(std::move(threads_.back()));
      threads_.pop_back();
    }
  }
  for (auto& t : extra) t->RequestStop();
  for (auto& t : extra) t->Join();
}

std::size_t HttpDownloader::ThreadCount() const {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  return threads_.size();
}

std::size_t HttpDownloader::ActiveThreads() const {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const auto& t) { return t->requesting(); }));
}

bool HttpDownloader::Allocate(std::uint32_t min_level, bool allow_normal, HttpRunRequest& request,
                              std::size_t max_run) {
  // Every call takes a new flight id, and the scheduler ties the picked blocks to it. Release
  // later frees them by that id.
  request.flight = scheduler_.NewSource();
  BlockScheduler::Run run = scheduler_.PickHttpRun(request.flight, min_level, allow_normal, max_run);
  request.blocks = std::move(run.blocks);
  request.priority = run.priority;
  request.level = run.level;
  if (request.blocks.empty()) return false;
  if (run.end_game) {
    ZLOG(log::kInfo, kModule, "http end game %u[%u-%u]", request.blocks.front().file_id,
         request.blocks.front().index, request.blocks.back().index);
  }
  // A run covers one file, so its first block names it.
  request.file_id = request.blocks.front().file_id;
  return true;
}

bool HttpDownloader::BuildRequest(const CdnChoice& server, HttpRunRequest& request) {
  std::string name;
  // A failure releases the run here, so callers just return.
  if (request.blocks.empty() || !source_.FileName(request.blocks.front().file_id, name)) {
    Release(request);
    return false;
  }
  request.server_id = server.id;
  request.url = server.url + "/" + EncodeUrlPath(name);
  return true;
}

bool HttpDownloader::AnyBlockDone(const HttpRunRequest& request) {
  // This is checked after the request, so the server is credited if any block of its run ended
  // done.
  return std::any_of(request.blocks.begin(), request.blocks.end(),
                     [this](const HttpBlockRef& b) { return source_.BlockDone(b.file_id, b.index); });
}

void HttpDownloader::Release(HttpRunRequest& request) {
  if (request.flight != 0) scheduler_.ReleaseAll(request.flight);
  // The flight is zeroed so that a second Release of the same request does nothing.
  request.flight = 0;
}

void HttpDownloader::TryPriorityAlloc(std::uint32_t level) {
  std::vector<DownloadThread*> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    for (auto& t : threads_) threads.push_back(t.get());
  }
  for (DownloadThread* t : threads) {
    // One allocation per thread. The pass ends at the first missing server or at the first
    // allocation that finds no priority run at or above `level`, since allow_normal is false.
    std::optional<CdnChoice> server = servers_.GetServer();
    if (!server) return;
    HttpRunRequest request;
    if (!Allocate(level, false, request)) return;
    if (!BuildRequest(*server, request)) return;
    // These are copied before the offer, because an accepted offer moves the request into the
    // thread.
    const HttpBlockRef first = request.blocks.front();
    const HttpBlockRef last = request.blocks.back();
    const std::string url = request.url;
    const auto num = static_cast<unsigned>(request.blocks.size());
    if (!t->OfferImmediate(request, request.level)) {
      // A refused offer frees its run, and the next thread gets a fresh allocation.
      Release(request);
      continue;
    }
    ZLOG(log::kInfo, kModule,
         "HttpDownloader::TryPriorityAlloc thread %u begin to download %u[%u-%u] num=%u url=%s", t->id(),
         first.file_id, first.index, last.index, num, url.c_str());
  }
}

}  // namespace zelt
