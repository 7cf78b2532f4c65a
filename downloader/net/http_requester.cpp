/*
 * Implements a blocking HTTP/1.1 client on a non-blocking TCP socket: Get sends a ranged GET and
 * follows redirects, while Post sends one Basic-authorized POST and keeps its bounded reply. A GET
 * goes Get → GetOnce (reuse or open a connection, retrying once on a dropped kept one) → Transfer
 * (send, receive, finish delivery, drop the connection unless it can carry another request) →
 * ReceiveRange → ReceiveAnswer. ReceiveAnswer feeds socket reads to HttpResponseParser and lets an
 * AnswerReader (RangeAnswer or PostReply) judge the head and take the body. BodyDelivery clips the
 * body to the requested range and either keeps it in body_ or hands it to the sink in portions at
 * file offsets. Every wait goes through CheckWait; Close may run on another thread and only shuts
 * the socket down, leaving the owner thread to close it.
 */
#include "downloader/net/http_requester.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "downloader/framework/log.h"
#include "downloader/net/net_limits.h"
#include "platform/clock.h"
#include "platform/net_host.h"

namespace zelt {
namespace {

constexpr const char* kModule = "HttpRequester";
// Internal result of one exchange that ended in a redirect.
constexpr std::int32_t kRedirected = 1 << 30;

namespace pn = platform::net;

// A steady clock, so time-outs are not thrown off by wall-clock changes.
std::uint64_t NowMs() { return platform::clock::SteadyMs(); }

// The range is inclusive at both ends: rangeStart 0 and rangeEnd 1023 give "Range: bytes=0-1023",
// 1024 bytes.
std::string RangeRequestText(const RequestDescriptor& request, const HttpUrl& url) {
  // 64 chars hold two 20-digit decimals, the dash and the terminator.
  char range[64];
  std::snprintf(range, sizeof(range), "%" PRIu64 "-%" PRIu64, static_cast<std::uint64_t>(request.rangeStart),
                static_cast<std::uint64_t>(request.rangeEnd));
  return "GET /" + url.path + " HTTP/1.1\r\nHost: " + url.host_field +
         "\r\nAccept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nReferer: http://" + url.host_field +
         "/\r\nRange: bytes=" + range + "\r\nConnection: Keep-Alive\r\n\r\n";
}

// Only the head: Post appends the body, whose size Content-Length already states. The credentials
// go through Base64 as Basic authorization requires, and Post has already refused CR or LF in them
// and in content_type.
std::string PostRequestHead(const HttpUrl& url, const std::string& authorization, const std::string& content_type,
                            std::size_t body_size) {
  return "POST /" + url.path + " HTTP/1.1\r\nHost: " + url.host_field + "\r\nAuthorization: Basic " +
         Base64(authorization) + "\r\nConnection: Keep-Alive\r\nContent-Length: " + std::to_string(body_size) +
         "\r\nContent-Type: " + content_type + "\r\n\r\n";
}

}  // namespace

bool SplitHttpUrl(const std::string& url, HttpUrl& out) {
  // Reset first so a refused URL leaves no fields of an earlier one behind.
  out = HttpUrl();
  if (url.size() > kMaxRequestUrlBytes) return false;
  std::string rest = url;
  const std::string scheme = "http://";
  if (rest.size() >= scheme.size()) {
    std::string head = rest.substr(0, scheme.size());
    // Only a copy of the prefix is lowercased; host and path keep their case.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == scheme) rest = rest.substr(scheme.size());
    else if (rest.find("://") != std::string::npos) return false;
  } else if (rest.find("://") != std::string::npos) {
    return false;
  }
  // No slash: everything is host, and the path is empty.
  std::size_t slash = rest.find('/');
  out.host_field = rest.substr(0, slash);
  out.path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  // host_field is pasted into request headers, so CR, LF, space or tab would break the head; '@'
  // refuses user info in the authority.
  for (char c : out.host_field)
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '@') return false;
  for (char c : out.path)
    if (c == '\r' || c == '\n') return false;
  // The first colon splits off the port; without one the port keeps HttpUrl's default.
  std::size_t colon = out.host_field.find(':');
  out.host = out.host_field.substr(0, colon);
  if (out.host.empty()) return false;
  if (colon != std::string::npos) {
    auto port = pn::ParsePort(std::string_view(out.host_field).substr(colon + 1));
    if (!port) return false;
    out.port = *port;
  }
  return true;
}

// Standard Base64 with '=' padding, used for the Basic authorization header.
std::string Base64(const std::string& bytes) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output chars per started 3-byte group: 5 input bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole 3-byte groups only; i + 2 < size guarantees all three bytes exist.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One or two bytes remain: "a" yields two chars and "==", "ab" yields three chars and "=".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    // The third char carries data only when two bytes remain.
    out += i + 1 < bytes.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::uint64_t HttpTotalBudgetMs(std::uint64_t bytes, std::uint32_t min_ms, std::uint32_t floor_rate) {
  return kestra::http::TotalBudgetMs(bytes, min_ms, floor_rate);
}

// The budget defaults to kHttpMinTotalMs and kHttpFloorBytesPerSecond until set_total_budget
// changes them.
HttpRequester::HttpRequester() : budget_min_ms_(kHttpMinTotalMs), budget_floor_rate_(kHttpFloorBytesPerSecond) {}

// Closes any kept connection with the requester.
HttpRequester::~HttpRequester() { DropConnection(); }

void HttpRequester::set_total_budget(std::uint32_t min_ms, std::uint32_t floor_bytes_per_second) {
  budget_min_ms_ = min_ms;
  budget_floor_rate_ = floor_bytes_per_second;
}

// The byte count behind the budget is the asked range length when Get knew it, else the head's
// Content-Length, else 0.
bool HttpRequester::PastTotalBudget(std::uint64_t now) const {
  std::uint64_t bytes = asked_bytes_.value_or(head_.content_length.value_or(0));
  return now - start_ms_ > HttpTotalBudgetMs(bytes, budget_min_ms_, budget_floor_rate_);
}

// Only sets the flag; CheckWait and the send loop test it at every wait slice, so a request ends
// within about one slice.
void HttpRequester::Stop() { stop_ = true; }

// May be called from another thread while the owner is blocked in a wait.
void HttpRequester::Close() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (!socket_.IsOpen()) return;
  // Wakes a receive in progress on the owner's thread; the owner closes the
  // handle itself, so it is never reused under its feet.
  // Marked before the shutdown: the owner wakes at once and must see why.
  closed_by_other_ = true;
  socket_.Shutdown();
}

// Clearing host and port keeps KeepOpenConnection from matching a closed socket.
void HttpRequester::DropConnection() {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  socket_.Close();
  closed_by_other_ = false;
  connected_host_.clear();
  connected_port_ = 0;
}

// Order matters: a stop wins over time-outs, the request's own time-outs over the size budget, and
// the no-progress limit comes last. kHttpNoLimit switches off idleTimeout or totalTimeout.
HttpRequester::WaitCheck HttpRequester::CheckWait(const RequestDescriptor& request, std::uint64_t progress_ms) const {
  if (stop_) return WaitCheck::kStopped;
  const std::uint64_t now = NowMs();
  // progress_ms is last_data_ms_ for connects and reads but start_ms_ for sends, so a send is held
  // to the no-progress limit from the request start.
  const std::uint64_t idle = now - progress_ms;
  if ((request.idleTimeout != kHttpNoLimit && idle > request.idleTimeout) ||
      (request.totalTimeout != kHttpNoLimit && now - start_ms_ > request.totalTimeout))
    return WaitCheck::kTimedOut;
  if (PastTotalBudget(now)) return WaitCheck::kOverBudget;
  if (idle > kHttpNoProgressMs) return WaitCheck::kNoProgress;
  return WaitCheck::kGoOn;
}

// Never given kNoProgress or kGoOn: callers handle those. Time-out and budget both map to
// kHttpTimeout and differ only in the text.
std::int32_t HttpRequester::WaitEnded(WaitCheck check) {
  if (check == WaitCheck::kStopped) {
    error_ = "stopped.";
    return kHttpStopped;
  }
  error_ = check == WaitCheck::kOverBudget ? "total timeout." : "request timeout.";
  return kHttpTimeout;
}

// Waits in slices so stop and limits are checked between them; 0 means readable. No progress fails
// with kHttpFail and the reader's text rather than kHttpTimeout.
std::int32_t HttpRequester::WaitReadable(const RequestDescriptor& request, const char* timeout_text) {
  for (;;) {
    const WaitCheck check = CheckWait(request, last_data_ms_);
    if (check == WaitCheck::kNoProgress) {
      error_ = timeout_text;
      return kHttpFail;
    }
    if (check != WaitCheck::kGoOn) return WaitEnded(check);
    int ready = socket_.Wait(pn::kReadable, static_cast<std::int64_t>(kHttpWaitSliceMs) * 1000);
    if (ready > 0) return 0;
    if (ready < 0) {
      error_ = "Exception error.";
      return kHttpFail;
    }
  }
}

// True when the open connection can be reused for this host and port. It runs under socket_mutex_
// because Close touches the same socket from another thread.
bool HttpRequester::KeepOpenConnection(const HttpUrl& url) {
  std::lock_guard<std::mutex> lock(socket_mutex_);
  // Close shut the socket down; it is closed here on the owner thread and the flag is cleared.
  if (closed_by_other_) {
    socket_.Close();
    closed_by_other_ = false;
  }
  // An idle kept connection that has something to read was closed by the
  // server (or carries bytes of no request of ours): start afresh.
  if (socket_.IsOpen() && connected_host_ == url.host && connected_port_ == url.port &&
      socket_.Wait(pn::kReadable, 0) == 0)
    return true;
  // Closed also when it serves another host or port, so EnsureConnected always starts clean.
  socket_.Close();
  return false;
}

// Returns non-zero only for stop, time-out or budget; otherwise 0 with connected saying whether
// the connect succeeded. A connect that makes no progress sets the timed-out error code so
// EnsureConnected's message carries it.
std::int32_t HttpRequester::AwaitConnect(pn::Socket& socket, const RequestDescriptor& request, bool& connected) {
  for (;;) {
    const WaitCheck check = CheckWait(request, last_data_ms_);
    if (check == WaitCheck::kNoProgress) {
      pn::SetLastError(pn::kWSAETIMEDOUT);
      connected = false;
      return 0;
    }
    if (check != WaitCheck::kGoOn) return WaitEnded(check);
    int ready = socket.Wait(pn::kWritable, static_cast<std::int64_t>(kHttpWaitSliceMs) * 1000);
    if (ready != 0) {
      // Writable alone is not success: a refused connect also becomes writable, so the pending
      // socket error must be zero.
      connected = ready > 0 && socket.PendingError() == 0;
      return 0;
    }
  }
}

// reused tells GetOnce whether a failure may be a dropped kept connection worth one retry.
std::int32_t HttpRequester::EnsureConnected(const HttpUrl& url, const RequestDescriptor& request, bool& reused) {
  reused = KeepOpenConnection(url);
  if (reused) return 0;
  // KeepOpenConnection already closed the socket; clearing the host means a failed connect leaves
  // nothing to match later.
  connected_host_.clear();
  auto ip = pn::ResolveIpv4(url.host);
  // A failed resolution is reported with the same text as a failed connect.
  if (!ip) {
    error_ = "::connect function return SOCKET_ERROR. ErrorCode = " + std::to_string(pn::LastError()) +
             ", server ip: " + url.host;
    ZLOG(log::kError, kModule, "%s", error_.c_str());
    return kHttpFail;
  }
  pn::Address to{*ip, url.port};
  pn::Socket socket;
  // Non-blocking, so Connect can return InProgress and every wait can be sliced and checked.
  bool connected = socket.OpenTcp() && socket.SetNonBlocking(true);
  if (connected) {
    switch (socket.Connect(to)) {
      case pn::Socket::ConnectResult::Connected:
        break;
      case pn::Socket::ConnectResult::Failed:
        connected = false;
        break;
      case pn::Socket::ConnectResult::InProgress:
        // A non-zero rc is a stop or time-out whose text WaitEnded already set, so it is returned
        // without the connect-failure message.
        if (std::int32_t rc = AwaitConnect(socket, request, connected); rc != 0) return rc;
        break;
    }
  }
  if (!connected) {
    error_ = "::connect function return SOCKET_ERROR. ErrorCode = " + std::to_string(pn::LastError()) +
             ", server ip: " + to.IpText();
    ZLOG(log::kError, kModule, "%s", error_.c_str());
    return kHttpFail;
  }
  // Disables Nagle's algorithm so a small request head goes out at once.
  socket.SetNoDelay(true);
  // The socket is built unlocked and published under the lock Close takes, so Close sees either
  // the old or the new socket.
  std::lock_guard<std::mutex> lock(socket_mutex_);
  socket_ = std::move(socket);
  closed_by_other_ = false;
  connected_host_ = url.host;
  connected_port_ = url.port;
  // Counts only fresh connections, not reuses.
  ++connections_opened_;
  return 0;
}

std::int32_t HttpRequester::SendAll(const std::string& data, const RequestDescriptor& request) {
  // A send waits for room up to the no-progress limit from the start of the
  // request and within its total time-out; the idle time-out is the answer's.
  RequestDescriptor send_limits;
  send_limits.totalTimeout = request.totalTimeout;
  std::size_t done = 0;
  while (done < data.size()) {
    // Checked before every send so a stop ends even a fully writable send.
    if (stop_) return WaitEnded(WaitCheck::kStopped);
    // A partial send advances done and the loop sends the rest.
    std::int64_t n = socket_.Send(data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Any other result of the check (time-out, budget, no progress), a zero-byte send or a real
    // error ends as the generic send failure, kHttpFail.
    if (n < 0 && pn::LastError() == pn::kWSAEWOULDBLOCK) {
      const WaitCheck check = CheckWait(send_limits, start_ms_);
      if (check == WaitCheck::kStopped) return WaitEnded(check);
      if (check == WaitCheck::kGoOn) {
        socket_.Wait(pn::kWritable, static_cast<std::int64_t>(kHttpWaitSliceMs) * 1000);
        continue;
      }
    }
    error_ = "send http request fail.";
    return kHttpFail;
  }
  return 0;
}

// Where the body of one GET goes: only the bytes inside the requested range,
// kept whole in memory or handed to the sink in portions of chunkSize at
// their file offsets.
class HttpRequester::BodyDelivery {
 public:
  // The body is kept whole when chunkSize is kHttpNoLimit or there is no sink; otherwise portions
  // are chunkSize capped at kMaxHttpPortion, and chunkSize 0 means kMaxHttpPortion. offset_ starts
  // at rangeStart because only in-range bytes are delivered.
  BodyDelivery(const RequestDescriptor& request, std::string& kept, std::string& error)
      : request_(request),
        keep_(request.chunkSize == kHttpNoLimit || request.sink == nullptr),
        portion_size_(request.chunkSize == 0 ? kMaxHttpPortion
                                             : std::min<std::size_t>(request.chunkSize, kMaxHttpPortion)),
        offset_(request.rangeStart),
        kept_(kept),
        error_(error) {}

  // The head has come: body byte 0 stands for file offset base.
  void Begin(std::uint64_t base) { window_.emplace(request_.rangeStart, request_.rangeEnd, base); }

  // The parser's body sink; false stops the parser (the range is complete,
  // or delivering failed).
  bool Take(const char* data, std::size_t size) {
    // Begin must have run; OnHead calls it before BeginBody, so the parser never delivers body
    // bytes first. The slice is the part of data inside the range, skip bytes in.
    RangeWindow::Slice slice = window_->Take(size);
    if (slice.length > 0 && !Deliver(data + slice.skip, slice.length)) return false;
    // Returning false stops the parser in its error state; RangeAnswer::AfterRead treats that as
    // success because range_done is set.
    if (window_->Past()) {
      range_done_ = true;
      return false;
    }
    return true;
  }

  // Hands over what is still held (the last, shorter portion, or the kept
  // body when there is a sink); 0 or kHttpSinkRefused.
  std::int32_t Finish() {
    // Streaming: the last, shorter portion is still buffered. Keeping with a sink (chunkSize
    // kHttpNoLimit): the whole body goes to the sink once, at rangeStart.
    if (!keep_ && !portion_.empty() && !Hand(portion_.data(), portion_.size())) return kHttpSinkRefused;
    if (keep_ && request_.sink != nullptr && !kept_.empty() &&
        !request_.sink->OnData(kept_.data(), static_cast<std::uint32_t>(kept_.size()), request_.rangeStart))
      return kHttpSinkRefused;
    return 0;
  }

  bool range_done() const { return range_done_; }
  // Why delivering failed (0: it did not).
  std::int32_t failure() const { return failure_; }
  // Get's result: the body bytes delivered.
  std::int32_t result() const { return static_cast<std::int32_t>(std::min<std::uint64_t>(delivered_, 0x7FFFFFFF)); }

 private:
  // delivered_ counts every in-range byte, whether kept or handed.
  bool Deliver(const char* data, std::size_t size) {
    delivered_ += size;
    if (keep_) {
      // The kept body is bounded by kMaxHttpKeptBody; going over fails the request with kHttpFail.
      if (kept_.size() + size > kMaxHttpKeptBody) {
        error_ = "response body too large.";
        failure_ = kHttpFail;
        return false;
      }
      kept_.append(data, size);
      return true;
    }
    // Pieces are handed without buffering but never cross a portion boundary counted from
    // rangeStart. With portions of 4096 and offset_ at rangeStart + 4000, 300 bytes go as 96 then
    // 204.
    if (request_.piecewise) {
      // Straight from the receive buffer, cut at the portion boundaries.
      while (size > 0) {
        // offset_ grows only in Hand, so this is the position inside the current portion.
        const std::size_t into = static_cast<std::size_t>((offset_ - request_.rangeStart) % portion_size_);
        const std::size_t take = std::min(size, portion_size_ - into);
        if (!Hand(data, take)) return false;
        data += take;
        size -= take;
      }
      return true;
    }
    // Buffered mode hands only full portions; with an empty buffer, portions of 4096 and 10000
    // bytes, two 4096-byte portions go straight out and 1808 bytes wait in portion_.
    while (size > 0) {
      if (portion_.empty() && size >= portion_size_) {
        // Whole portions go straight from the receive buffer.
        if (!Hand(data, portion_size_)) return false;
        data += portion_size_;
        size -= portion_size_;
        continue;
      }
      std::size_t take = std::min(size, portion_size_ - portion_.size());
      portion_.append(data, take);
      data += take;
      size -= take;
      if (portion_.size() == portion_size_) {
        if (!Hand(portion_.data(), portion_.size())) return false;
        portion_.clear();
      }
    }
    return true;
  }

  // One portion to the sink at the running file offset.
  bool Hand(const char* data, std::size_t size) {
    // offset_ advances only on acceptance; a refusal records kHttpSinkRefused for AfterRead to
    // return.
    if (!request_.sink->OnData(data, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(offset_))) {
      failure_ = kHttpSinkRefused;
      return false;
    }
    offset_ += size;
    return true;
  }

  // Held by reference: a BodyDelivery lives only inside the Transfer call that owns the request.
  const RequestDescriptor& request_;
  const bool keep_;
  const std::size_t portion_size_;
  // The partly filled portion in buffered streaming; unused when piecewise or keeping.
  std::string portion_;
  // File offset of the next byte handed to the sink.
  std::uint64_t offset_;
  std::uint64_t delivered_ = 0;
  // Empty until Begin; clips the body to [rangeStart, rangeEnd] relative to base.
  std::optional<RangeWindow> window_;
  bool range_done_ = false;
  std::int32_t failure_ = 0;
  // The requester's body_ and error_, written directly.
  std::string& kept_;
  std::string& error_;
};

// How reading an answer ended.
struct HttpRequester::Reception {
  bool ended = false;        // the connection ended (closed, or a receive failed)
  bool recv_failed = false;  // ... by a failed receive
  bool left_over = false;    // the last read brought bytes after the answer
  // All bytes read, head included; ReceiveRange retries a dropped connection only when this is 0.
  std::uint64_t received = 0;
};

// The hooks ReceiveAnswer calls while reading one answer; each request kind supplies its own.
class HttpRequester::AnswerReader {
 public:
  virtual ~AnswerReader() = default;
  // The error text of a wait that saw no data for too long.
  virtual const char* TimeoutText(const HttpResponseParser& parser) const = 0;
  // The head is complete: 0 once parser.BeginBody was called, else the result.
  virtual std::int32_t OnHead(HttpResponseParser& parser) = 0;
  // A read went through the parser: 0 to go on, else the result.
  virtual std::int32_t AfterRead(const HttpResponseParser& parser, std::size_t bytes) = 0;
  // The parser's body sink; false stops the parser.
  virtual bool OnBody(const char* data, std::size_t size) = 0;
};

// Returns non-zero only when a wait or a reader ended the request. A closed or failed connection
// returns 0 with reception.ended set, leaving the caller to judge the parser state.
std::int32_t HttpRequester::ReceiveAnswer(const RequestDescriptor& request, HttpResponseParser& parser,
                                          AnswerReader& reader, Reception& reception) {
  using State = HttpResponseParser::State;
  const HttpResponseParser::BodySink sink = [&reader](const char* data, std::size_t size) {
    return reader.OnBody(data, size);
  };
  std::string buffer(kHttpReadSize, '\0');
  for (;;) {
    std::int64_t n = socket_.Recv(buffer.data(), buffer.size());
    // Nothing to read yet: wait with the reader's time-out text, then try again.
    if (n < 0 && pn::LastError() == pn::kWSAEWOULDBLOCK) {
      if (std::int32_t rc = WaitReadable(request, reader.TimeoutText(parser)); rc != 0) return rc;
      continue;
    }
    if (n <= 0) {
      parser.FeedEnd();
      reception.ended = true;
      reception.recv_failed = n < 0;
      return 0;
    }
    const auto size = static_cast<std::size_t>(n);
    reception.received += size;
    // Any bytes, head included, count as progress for the idle and no-progress limits.
    last_data_ms_ = NowMs();
    std::size_t used = 0;
    while (used < size) {
      used += parser.Feed(buffer.data() + used, size - used, sink);
      // The parser stops at the end of the head so OnHead can call BeginBody before the body bytes
      // of the same read are fed.
      if (parser.state() == State::kHeadDone) {
        if (std::int32_t rc = reader.OnHead(parser); rc != 0) return rc;
        continue;
      }
      // Done or error: the rest of the read is left unused.
      if (parser.state() != State::kBody) break;
    }
    // Runs once per read after all of it went through the parser, with the full read size for
    // speed control.
    if (std::int32_t rc = reader.AfterRead(parser, size); rc != 0) return rc;
    if (parser.state() == State::kDone || parser.state() == State::kError) {
      // Bytes after the answer mean the connection cannot be reused.
      reception.left_over = used < size;
      return 0;
    }
  }
}

// The answer to a range GET: a redirect, a refusal, or a body that must fit
// the requested range.
class HttpRequester::RangeAnswer : public HttpRequester::AnswerReader {
 public:
  RangeAnswer(HttpRequester& requester, const RequestDescriptor& request, BodyDelivery& body, std::string& redirect)
      : requester_(requester), request_(request), body_(body), redirect_(redirect) {}

  const char* TimeoutText(const HttpResponseParser& parser) const override {
    return parser.state() == HttpResponseParser::State::kHead ? "recv_header timeout." : "recv_body timeout.";
  }

  // The head is stored in head_ and passed to the sink, Content-Length 0 when absent.
  std::int32_t OnHead(HttpResponseParser& parser) override {
    const ResponseHead& head = requester_.head_ = parser.head();
    if (request_.sink != nullptr) request_.sink->OnRecvHead(head.text, head.status, head.content_length.value_or(0));
    const int klass = head.code / 100;
    // A 3xx needs Location; Get follows it through kRedirected.
    if (klass == 3) {
      if (head.location.empty()) return Fail("redirect without Location.");
      redirect_ = head.location;
      return kRedirected;
    }
    if (klass != 1 && klass != 2) {
      requester_.error_ = "refused: " + head.status;
      return kHttpRefused;
    }
    std::uint64_t base = 0;
    // A 206 must start exactly at rangeStart and may end early but not late: for 1000-1999,
    // "1000-1499" passes and "0-1999" fails. For any other success code base stays 0, so the body
    // is taken as the file from offset 0 and the window skips to rangeStart.
    if (head.code == 206) {
      if (!head.content_range) return Fail("bad Content-Range.");
      const ContentRange& cr = *head.content_range;
      if (cr.first != request_.rangeStart || cr.last > request_.rangeEnd)
        return Fail("Content-Range does not match the request.");
      if (head.content_length && !head.chunked && *head.content_length != cr.last - cr.first + 1)
        return Fail("Content-Length does not match Content-Range.");
      base = cr.first;
    }
    body_.Begin(base);
    // 204 and 101 carry no body.
    parser.BeginBody(head.code != 204 && head.code != 101);
    return 0;
  }

  std::int32_t AfterRead(const HttpResponseParser& parser, std::size_t bytes) override {
    // The parser stopped: at the end of the range that is the end, anything
    // else fails the request.
    if (parser.state() == HttpResponseParser::State::kError && !body_.range_done()) {
      // A sink refusal or an oversized kept body reports its own code rather than a parse error.
      if (body_.failure() != 0) return body_.failure();
      return Fail("bad response: " + parser.error());
    }
    // The sink can end the request after any read; that ends it with kHttpSpeedStop.
    if (request_.sink != nullptr && !request_.sink->OnSpeedControl(static_cast<std::uint32_t>(bytes))) {
      requester_.error_ = "speed control stop.";
      return kHttpSpeedStop;
    }
    return 0;
  }

  bool OnBody(const char* data, std::size_t size) override { return body_.Take(data, size); }

 private:
  std::int32_t Fail(std::string why) {
    requester_.error_ = std::move(why);
    return kHttpFail;
  }

  HttpRequester& requester_;
  const RequestDescriptor& request_;
  BodyDelivery& body_;
  std::string& redirect_;
};

// The answer to a POST: its body is kept (bounded) for PostAnswer().
class HttpRequester::PostReply : public HttpRequester::AnswerReader {
 public:
  explicit PostReply(std::string& answer) : answer_(answer) {}

  // The same text for waits on head and body.
  const char* TimeoutText(const HttpResponseParser&) const override { return "recv_header timeout."; }
  std::int32_t OnHead(HttpResponseParser& parser) override {
    const int code = parser.head().code;
    // A body is read only for a 2xx other than 204.
    parser.BeginBody(code / 100 == 2 && code != 204);
    return 0;
  }
  std::int32_t AfterRead(const HttpResponseParser&, std::size_t) override { return 0; }
  bool OnBody(const char* data, std::size_t size) override {
    // Over kMaxPostAnswerBytes the parser is stopped short of done, and Post fails with "bad
    // response".
    if (answer_.size() + size > kMaxPostAnswerBytes) return false;
    answer_.append(data, size);
    return true;
  }

 private:
  std::string& answer_;
};

// Returns the delivered byte count, or a negative code. start_ms_ is set once, so the total
// time-out and budget span all redirects.
std::int32_t HttpRequester::Get(const RequestDescriptor& request) {
  error_.clear();
  body_.clear();
  head_ = ResponseHead();
  start_ms_ = NowMs();
  last_data_ms_ = start_ms_;
  asked_bytes_.reset();
  // Inclusive length: 0..1023 gives 1024. An open or inverted range leaves it unset, so the budget
  // falls back to Content-Length.
  if (request.rangeEnd != kHttpNoLimit && request.rangeEnd >= request.rangeStart) {
    asked_bytes_ = std::uint64_t{request.rangeEnd} - request.rangeStart + 1;
  }
  std::int32_t result = kHttpFail;
  std::string url = request.url;
  int redirects = 0;
  for (;;) {
    HttpUrl parts;
    if (!SplitHttpUrl(url, parts)) {
      error_ = "bad url: " + url.substr(0, 256);
      result = kHttpFail;
      break;
    }
    std::string target;
    result = GetOnce(request, parts, target);
    if (result != kRedirected) break;
    // kMaxHttpRedirects redirects are followed; the next one fails.
    if (++redirects > kMaxHttpRedirects) {
      error_ = "too many redirects.";
      result = kHttpFail;
      break;
    }
    // A path without a host stays on the same server.
    if (!target.empty() && target[0] == '/') target = "http://" + parts.host_field + target;
    url = target;
  }
  // A failed request leaves no partial body; a stop is not logged.
  if (result < 0) {
    body_.clear();
    if (result != kHttpStopped) ZLOG(log::kInfo, kModule, "Get %s: %d %s", request.url.c_str(), result, error_.c_str());
  }
  // The sink hears the outcome once, success or failure.
  if (request.sink != nullptr) request.sink->OnFinish(*this, result);
  return result;
}

// Only a reused connection that Transfer flags retry_fresh gets the second attempt; Transfer
// dropped it, so EnsureConnected opens a new one.
std::int32_t HttpRequester::GetOnce(const RequestDescriptor& request, const HttpUrl& url, std::string& redirect) {
  // A kept connection the server has meanwhile dropped fails before any
  // answer; that one case is tried once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    std::int32_t rc = EnsureConnected(url, request, reused);
    if (rc != 0) return rc;
    bool retry_fresh = false;
    rc = Transfer(request, url, redirect, retry_fresh);
    if (!(retry_fresh && reused)) return rc;
  }
  return kHttpFail;
}

// A redirect comes back as kRedirected, a non-zero rc, so its connection is dropped too.
std::int32_t HttpRequester::Transfer(const RequestDescriptor& request, const HttpUrl& url, std::string& redirect,
                                     bool& retry_fresh) {
  BodyDelivery body(request, body_, error_);
  bool reusable = false;
  std::int32_t rc = SendAll(RangeRequestText(request, url), request);
  if (rc != 0) {
    // A kept connection the server has dropped fails here.
    retry_fresh = rc == kHttpFail && !closed_by_other_;
  } else {
    rc = ReceiveRange(request, url, body, redirect, retry_fresh, reusable);
  }
  // Only after a clean receive is the held portion or kept body handed over.
  if (rc == 0) rc = body.Finish();
  // Dropped on any error or when the answer left the connection unusable, so KeepOpenConnection
  // never reuses it.
  if (rc != 0 || !reusable) DropConnection();
  return rc != 0 ? rc : body.result();
}

std::int32_t HttpRequester::ReceiveRange(const RequestDescriptor& request, const HttpUrl& url, BodyDelivery& body,
                                         std::string& redirect, bool& retry_fresh, bool& reusable) {
  HttpResponseParser parser;
  RangeAnswer answer(*this, request, body, redirect);
  Reception reception;
  std::int32_t rc = ReceiveAnswer(request, parser, answer, reception);
  if (rc != 0) return rc;
  const bool complete = parser.state() == HttpResponseParser::State::kDone;
  // The connection ended before a complete answer; retrying is worth it only when nothing at all
  // arrived.
  if (reception.ended && (reception.recv_failed || !complete)) {
    // A connection closed by Close() is not tried again: the caller wants
    // this request to end.
    retry_fresh = reception.received == 0 && !closed_by_other_;
    error_ = reception.recv_failed && !closed_by_other_ ? "Exception error."
                                                        : "The remote server " + url.host + " closed the connection.";
    return kHttpFail;
  }
  // Bytes after the body, a body we stopped reading, or a server that
  // closes: the connection cannot carry the next request.
  reusable = complete && !reception.ended && !reception.left_over && !head_.connection_close &&
             !(head_.http10 && !head_.keep_alive) && !parser.body_until_close();
  return 0;
}

// Always uses a connection of its own: any kept one is dropped before, and the new one is dropped
// after.
std::int32_t HttpRequester::Post(const std::string& url, const std::string& authorization,
                                 const std::string& content_type, const std::string& body,
                                 std::uint32_t total_timeout_ms) {
  error_.clear();
  post_answer_.clear();
  HttpUrl parts;
  if (!SplitHttpUrl(url, parts) || body.size() > kMaxPostBodyBytes ||
      content_type.find_first_of("\r\n") != std::string::npos ||
      authorization.find_first_of("\r\n") != std::string::npos) {
    error_ = "bad post request.";
    ZLOG(log::kError, kModule, "http_post return Fail.");
    return kHttpFail;
  }
  // Only the total time-out is set, so waits are bounded by it, the budget and the no-progress
  // limit.
  RequestDescriptor limits;  // no idle time-out beyond the no-progress limit and the total budget
  limits.totalTimeout = total_timeout_ms;
  start_ms_ = NowMs();
  last_data_ms_ = start_ms_;
  head_ = ResponseHead();
  // The budget covers sending the body plus the largest answer kept.
  asked_bytes_ = body.size() + kMaxPostAnswerBytes;
  DropConnection();
  bool reused = false;
  std::int32_t rc = EnsureConnected(parts, limits, reused);
  if (rc != 0) {
    ZLOG(log::kError, kModule, "http_post return Fail.");
    return rc;
  }
  std::string text = PostRequestHead(parts, authorization, content_type, body.size());
  ZLOG(log::kInfo, kModule, "HttpRequester::http_post send header:\n%s", text.c_str());
  text += body;
  rc = SendAll(text, limits);
  HttpResponseParser parser;
  if (rc == 0) {
    PostReply answer(post_answer_);
    Reception reception;
    rc = ReceiveAnswer(limits, parser, answer, reception);
  }
  DropConnection();
  // ReceiveAnswer returning 0 does not mean a complete answer; a closed connection or an over-long
  // reply ends here.
  if (rc == 0 && parser.state() != HttpResponseParser::State::kDone) {
    error_ = "bad response: " + parser.error();
    rc = kHttpFail;
  }
  if (rc == 0) {
    head_ = parser.head();
    // The answer text is kept only for 2xx codes; any other code returns kHttpRefused.
    if (head_.code / 100 != 2) rc = kHttpRefused;
  }
  if (rc != 0) ZLOG(log::kError, kModule, "http_post return Fail.");
  return rc;
}

}  // namespace zelt
