/*
 * Serves /metrics and /health over HTTP/1.x on its own thread, one request per connection. Start
 * opens a non-blocking listener and runs Serve, which polls the listener and each Connection,
 * waking at least every kMetricsPollMs. Each Connection reads one request head, checks it with
 * ParseRequestHead, builds its reply with AnswerRequest and ResponseText, writes it, shuts down
 * its writing side and drains until the client closes or its deadline passes. TrackerMetrics is
 * read only through Render and HealthAt. Stop raises the flag, joins the thread and then closes
 * the listener; the destructor calls it.
 */
#include "tools/tracker/metrics_http.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"

namespace kestra::tracker {
namespace {

namespace pn = platform::net;
constexpr std::string_view kLineEnd = "\r\n";
// The blank line that ends a request head.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Letters, digits and these punctuation marks are the only characters a header name may hold here.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The case fold covers ASCII letters only, with no locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Only spaces and tabs are stripped.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "METHOD SP /target SP HTTP/1.x", each part as tight as a scraper sends.
bool ParseRequestLine(std::string_view line, RequestHead& head) {
  const auto first = line.find(' ');
  // Splits on the first two spaces; a third space lands in the version and fails the version test.
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // Methods are 1 to 16 uppercase ASCII letters.
  if (method.empty() || method.size() > 16) return false;
  for (char c : method)
    if (c < 'A' || c > 'Z') return false;
  if (target.empty() || target.front() != '/' || target.size() > kMaxRequestTargetBytes) return false;
  // The target must be visible ASCII: no space, control or high byte.
  for (char c : target)
    if (c < 0x21 || c > 0x7E) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = std::string(method);
  // The query is dropped, so "/metrics?x=1" gives the path "/metrics".
  head.path = std::string(target.substr(0, target.find('?')));
  return true;
}

// "name: value"; a request that announces a body is refused.
bool HeaderLineAcceptable(std::string_view line) {
  const auto colon = line.find(':');
  // A colon at position 0 means an empty name.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  // No body is ever read, so a request that announces one is refused: any Transfer-Encoding, and a
  // Content-Length other than exactly "0" after trimming ("00" is refused).
  if (EqualsNoCase(name, "Transfer-Encoding")) return false;
  if (EqualsNoCase(name, "Content-Length") && value != "0") return false;
  return true;
}

// The codes AnswerRequest gives; any other status is called "Error".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

HeadStatus ParseRequestHead(std::string_view bytes, RequestHead& head) {
  // The head is cleared on entry and on every failure, so a caller never sees half-filled fields.
  head = {};
  const auto end = bytes.find(kHeadEnd);
  // A head that ends past kMaxRequestHeadBytes is handled like one that has not ended.
  if (end == std::string_view::npos || end + kHeadEnd.size() > kMaxRequestHeadBytes) {
    // Not ended yet: a request line that is already wrong need not wait for
    // the rest.
    const auto line_end = bytes.find(kLineEnd);
    if (line_end != std::string_view::npos && line_end <= kMaxRequestHeadBytes &&
        !ParseRequestLine(bytes.substr(0, line_end), head)) {
      head = {};
      return HeadStatus::kBad;
    }
    head = {};
    // Read never buffers more than kMaxRequestHeadBytes, so reaching that size without an end
    // within the bound means kTooLarge.
    return bytes.size() >= kMaxRequestHeadBytes ? HeadStatus::kTooLarge : HeadStatus::kIncomplete;
  }
  // Keeps each line with its own CRLF but not the final blank line. Example: "GET /
  // HTTP/1.1\r\nHost: a\r\n\r\n" has end 23, so rest is the first 25 bytes, which form two lines,
  // and the loop ends when rest is empty.
  std::string_view rest = bytes.substr(0, end + kLineEnd.size());
  std::size_t lines = 0;
  for (bool first = true; !rest.empty(); first = false) {
    const auto line_end = rest.find(kLineEnd);
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + kLineEnd.size());
    // Only header lines are counted; once past kMaxRequestHeaderLines, HeaderLineAcceptable is not
    // even called.
    const bool ok = first ? ParseRequestLine(line, head) : ++lines <= kMaxRequestHeaderLines && HeaderLineAcceptable(line);
    if (!ok) {
      head = {};
      return HeadStatus::kBad;
    }
  }
  return HeadStatus::kComplete;
}

std::optional<pn::Address> ParseListenAddress(std::string_view text) {
  // The port follows the last colon, and only a dotted IPv4 address may come before it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip_text = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (!pn::IsDottedIpv4(ip_text)) return std::nullopt;
  const auto ip = pn::ParseIpv4(ip_text);
  if (!ip) return std::nullopt;
  // Port "0" is taken before ParsePort sees it, so that 0 means any free port.
  if (port_text == "0") return pn::Address{*ip, 0};
  const auto port = pn::ParsePort(port_text);
  if (!port) return std::nullopt;
  return pn::Address{*ip, *port};
}

HttpAnswer AnswerRequest(HeadStatus status, const RequestHead& head, const TrackerMetrics& metrics,
                         std::uint64_t now_ms) {
  // Parse outcomes are answered first, then the method, then the exact path, so "/metrics/" gets
  // 404.
  if (status == HeadStatus::kBad) return {400, "bad request\n"};
  if (status == HeadStatus::kTooLarge) return {431, "request head too large\n"};
  if (status == HeadStatus::kIncomplete) return {408, "request not complete in time\n"};
  if (head.method != "GET") return {405, "only GET is served\n"};
  // The third field marks the reply as the metrics exposition, which picks its Content-Type.
  if (head.path == "/metrics") return {200, metrics.Render(), true};
  if (head.path == "/health") {
    const Health health = metrics.HealthAt(now_ms);
    return health.healthy ? HttpAnswer{200, "ok\n"} : HttpAnswer{503, "unhealthy: " + health.why + "\n"};
  }
  return {404, "not found: /metrics and /health are served\n"};
}

std::string ResponseText(const HttpAnswer& answer) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonPhrase(answer.status) + "\r\n";
  // The version of the text format goes with the metrics; a scraper reads it.
  text += answer.exposition ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                            : "Content-Type: text/plain; charset=utf-8\r\n";
  if (answer.status == 405) text += "Allow: GET\r\n";
  // Each connection serves one request, which the client learns from Connection: close.
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += answer.body;
  return text;
}

namespace {

// One client of the port: it reads a head, writes the answer, then reads
// and drops whatever else comes until the client closes (closing with
// unread bytes would reset the connection before the client read the
// answer), all within its deadline.
class Connection {
 public:
  Connection(pn::Socket socket, std::uint64_t deadline) : socket_(std::move(socket)), deadline_(deadline) {}
  pn::Handle handle() const { return socket_.handle(); }
  // Only the writing stage waits to be writable; reading and draining wait for bytes.
  unsigned want() const { return stage_ == Stage::kWriting ? pn::kWritable : pn::kReadable; }
  bool closed() const { return !socket_.IsOpen(); }

  // The deadline is checked on every pass, even one with nothing ready.
  void Step(unsigned ready, const TrackerMetrics& metrics, std::uint64_t now) {
    if (ready != 0) {
      if (stage_ == Stage::kReading) Read(metrics, now);
      else if (stage_ == Stage::kWriting) Write();
      else Drain();
    }
    if (!closed() && now >= deadline_) {
      // Too slow: a reader still waiting is told so, once, without waiting.
      if (stage_ == Stage::kReading) {
        const std::string late = ResponseText(AnswerRequest(HeadStatus::kIncomplete, {}, metrics, now));
        // One SendNow only: whatever part of the 408 the socket takes is all that goes out before
        // the close.
        socket_.SendNow(late.data(), late.size());
      }
      socket_.Close();
    }
  }

 private:
  enum class Stage { kReading, kWriting, kDraining };

  void Read(const TrackerMetrics& metrics, std::uint64_t now) {
    char buffer[2048];
    // Caps the whole buffered head at kMaxRequestHeadBytes, which lets ParseRequestHead report
    // kTooLarge.
    const std::size_t room = kMaxRequestHeadBytes - in_.size();
    const std::int64_t n = socket_.RecvNow(buffer, std::min(room, sizeof buffer));
    // 0 is the peer closing; would-block only waits for the next poll.
    if (n == 0 || (n < 0 && pn::LastError() != pn::kWSAEWOULDBLOCK)) return socket_.Close();
    if (n < 0) return;
    in_.append(buffer, static_cast<std::size_t>(n));
    RequestHead head;
    const HeadStatus status = ParseRequestHead(in_, head);
    // Every other status, including bad and too large, gets an answer.
    if (status == HeadStatus::kIncomplete) return;
    out_ = ResponseText(AnswerRequest(status, head, metrics, now));
    in_.clear();
    stage_ = Stage::kWriting;
    // Writes at once instead of waiting for the next poll.
    Write();
  }

  void Write() {
    const std::int64_t n = socket_.SendNow(out_.data() + sent_, out_.size() - sent_);
    if (n < 0 && pn::LastError() != pn::kWSAEWOULDBLOCK) return socket_.Close();
    // A partial send moves sent_ forward and the rest waits for the socket to be writable.
    if (n > 0) sent_ += static_cast<std::size_t>(n);
    if (sent_ < out_.size()) return;
    // Only after the whole answer is out does the writing side close, so the client sees the end
    // of the reply.
    socket_.ShutdownWrite();
    stage_ = Stage::kDraining;
  }

  void Drain() {
    char buffer[2048];
    const std::int64_t n = socket_.RecvNow(buffer, sizeof buffer);
    // Bytes are read and discarded until the client closes or an error other than would-block
    // comes.
    if (n == 0 || (n < 0 && pn::LastError() != pn::kWSAEWOULDBLOCK)) socket_.Close();
  }

  pn::Socket socket_;
  std::uint64_t deadline_;
  Stage stage_ = Stage::kReading;
  std::string in_;
  std::string out_;
  std::size_t sent_ = 0;
};

}  // namespace

// clock gives the deadlines and the time passed to HealthAt.
MetricsServer::MetricsServer(const TrackerMetrics& metrics, Clock clock) : metrics_(metrics), clock_(std::move(clock)) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(const pn::Address& address) {
  // A second Start while the thread runs fails.
  if (thread_.joinable()) return false;
  listener_ = pn::ListenTcp(address, static_cast<int>(kMaxMetricsConnections));
  if (!listener_.IsOpen() || !listener_.SetNonBlocking(true)) return false;
  // Cleared before the thread starts, so an earlier Stop does not end the new thread at once.
  stop_.store(false);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void MetricsServer::Stop() {
  stop_.store(true);
  // The thread is joined before the listener closes, so Serve never polls a closed listener.
  if (thread_.joinable()) thread_.join();
  listener_.Close();
}

void MetricsServer::Serve() {
  std::vector<Connection> connections;
  std::vector<pn::PollEntry> entries;
  while (!stop_.load()) {
    // entries[0] is the listener and entries[i + 1] belongs to connections[i]; the list is rebuilt
    // each pass because erasing shifts the indices.
    entries.assign(1, pn::PollEntry{listener_.handle(), pn::kReadable, 0});
    for (const Connection& c : connections) entries.push_back({c.handle(), c.want(), 0});
    if (pn::Poll(entries, static_cast<std::int64_t>(kMetricsPollMs) * 1000) < 0) {
      platform::clock::SleepMs(static_cast<std::uint32_t>(kMetricsPollMs));  // never spin on a failing poll
      continue;
    }
    const std::uint64_t now = clock_();
    for (std::size_t i = 0; i < connections.size(); ++i) connections[i].Step(entries[i + 1].ready, metrics_, now);
    // Closed connections are removed after stepping and before any new one is accepted, which
    // frees room under kMaxMetricsConnections.
    std::erase_if(connections, [](const Connection& c) { return c.closed(); });
    if ((entries[0].ready & pn::kReadable) == 0) continue;
    for (;;) {
      // The listener is non-blocking, so accepting stops when no client waits.
      pn::Socket accepted = listener_.Accept();
      if (!accepted.IsOpen()) break;
      // Beyond the bound a client is closed at once; those served go on.
      if (connections.size() >= kMaxMetricsConnections || !accepted.SetNonBlocking(true)) continue;
      // The deadline covers the whole exchange, draining included.
      connections.emplace_back(std::move(accepted), now + kRequestTimeMs);
    }
  }
}

}  // namespace kestra::tracker
