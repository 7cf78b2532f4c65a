/*
 * A test HTTP server that plays a list of steps on every connection it accepts. A background
 * thread accepts connections, gives each one a slot in connections_ and a copy of its script, and
 * starts a worker thread per connection. Each worker plays the steps in order, recording every
 * byte it reads and each request it parses. State shared with the test (received bytes, finished
 * flags, requests and the scripts) is kept under mutex_. stop_ is checked in every loop and pause,
 * so the destructor can end the acceptor and then join each worker.
 */
#include "tests/support/script_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/clock.h"
#include "tests/support/wait_until.h"

namespace kestra::test {

namespace net = platform::net;

namespace {
// Every wait is cut into slices of this length or of five of them, so stop_ is seen within about
// 50 ms.
constexpr int kSliceMs = 10;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// The largest body a head can ask for; larger Content-Length values are clamped to 1 MiB.
constexpr std::size_t kMaxRequestBody = 1 << 20;
constexpr int kReadRequestLimitMs = 10000;
constexpr std::size_t kSendPiece = 64 * 1024;
constexpr int kSendPieceLimitMs = 10000;
// Content-Length of a request head; 0 when absent or unreadable.
std::size_t ContentLength(std::string_view head) {
  // Written in lower case, so only the head's characters need lowering in the comparison.
  constexpr std::string_view kName = "content-length:";
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    // The line must be longer than the name, and the name matches in any case, so "Content-Length:
    // 12" and "content-length:12" both match.
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      std::size_t value = 0;
      // Spaces are skipped, the first other non-digit ends the number, and the value is capped at
      // every step. So "Content-Length: 12abc" gives 12, and a 20-digit value gives 1 MiB without
      // overflowing.
      for (char c : line.substr(kName.size())) {
        if (c == ' ') continue;
        if (c < '0' || c > '9') break;
        value = std::min(kMaxRequestBody, value * 10 + static_cast<std::size_t>(c - '0'));
      }
      // Only the first Content-Length line is used.
      return value;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 2;
  }
  return 0;
}

}  // namespace

Script Script::Answer(std::string response) {
  Script script;
  script.ReadRequest().Send(std::move(response));
  return script;
}

Script& Script::ReadRequest() {
  steps_.push_back({ScriptStep::Kind::ReadRequest, {}, 0, 1});
  return *this;
}
Script& Script::Send(std::string bytes) {
  steps_.push_back({ScriptStep::Kind::Send, std::move(bytes), 0, 1});
  return *this;
}
Script& Script::Drip(std::string bytes, int interval_ms, std::size_t piece) {
  // A piece of 0 is raised to 1, because the send loop steps by the piece size and would not
  // advance.
  steps_.push_back({ScriptStep::Kind::Drip, std::move(bytes), interval_ms, std::max<std::size_t>(piece, 1)});
  return *this;
}
Script& Script::Sleep(int ms) {
  steps_.push_back({ScriptStep::Kind::Sleep, {}, ms, 1});
  return *this;
}
Script& Script::Hold(int ms) {
  steps_.push_back({ScriptStep::Kind::Hold, {}, ms, 1});
  return *this;
}
Script& Script::Reset() {
  steps_.push_back({ScriptStep::Kind::Reset, {}, 0, 1});
  return *this;
}

ScriptServer::ScriptServer(Script script) : ScriptServer(std::vector<Script>{std::move(script)}) {}

ScriptServer::ScriptServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  // An empty list becomes one empty script, so AcceptLoop always has a last script to pick. An
  // empty script closes each connection at once, after reading what is waiting.
  if (scripts_.empty()) scripts_.emplace_back();
  // Port 0 lets the system choose a free port, which is read back below.
  listener_ = net::ListenTcp(net::Address{net::kLoopbackIpv4, 0});
  if (!listener_.IsOpen())
    throw std::runtime_error("script server: cannot listen on 127.0.0.1 (socket error " +
                             std::to_string(net::LastError()) + ")");
  auto local = listener_.LocalAddress();
  if (!local) throw std::runtime_error("script server: no local address");
  port_ = local->port;
  // Started last, once port_ and the listener are ready.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptServer::~ScriptServer() {
  // The acceptor sees stop_ within one accept slice and closes the listener; workers see it
  // between steps and inside their waits.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // No new workers start once the acceptor has ended.
  for (auto& [index, worker] : workers_)
    if (worker.joinable()) worker.join();
}

void ScriptServer::SetScripts(std::vector<Script> scripts) {
  // Connections already accepted keep the copy of the script they were given.
  if (scripts.empty()) scripts.emplace_back();
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_ = std::move(scripts);
}

std::string ScriptServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + port_text() + std::string(path);
}

std::string ScriptServer::received(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Any index out of range, including a negative one, gives an empty string.
  if (connection < 0 || connection >= static_cast<int>(connections_.size())) return {};
  return connections_[connection]->received;
}

bool ScriptServer::WaitFinished(int count, int timeout_ms) const {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        int finished = 0;
        // Counts the finished connections among all accepted so far, in any order; for example,
        // count 2 succeeds once any two have closed.
        for (const auto& c : connections_) finished += c->finished ? 1 : 0;
        return finished >= count;
      },
      timeout_ms, kSliceMs);
}

std::vector<CapturedRequest> ScriptServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<CapturedRequest> ScriptServer::WaitForRequests(std::size_t n, int timeout_ms) const {
  // The result of the wait is dropped; the caller checks how many requests came back.
  WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size() >= n;
      },
      timeout_ms);
  return Requests();
}

bool ScriptServer::Pause(int ms) const {
  // A negative ms counts as 0, so the call returns at once unless the server is stopping.
  const std::uint64_t deadline = platform::clock::SteadyMs() + static_cast<std::uint64_t>(std::max(ms, 0));
  while (!Stopping()) {
    const std::uint64_t now = platform::clock::SteadyMs();
    if (now >= deadline) return true;
    // Sleeps at most 10 ms at a time; for example, 25 ms is slept as 10, 10 and 5.
    platform::clock::SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(kSliceMs, deadline - now)));
  }
  return false;
}

void ScriptServer::Record(int index, const char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // connections_ holds pointers, so a Connection stays at one address while the acceptor grows the
  // vector.
  connections_[index]->received.append(data, size);
}

void ScriptServer::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (connections_[it->first]->finished) {
        done.push_back(std::move(it->second));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : done) t.join();
}

void ScriptServer::AcceptLoop() {
  while (!Stopping()) {
    // Waits 50 ms per try, so stop_ is checked at that rate. A socket that is not open, when no
    // client came in time, sends the loop round again.
    net::Socket client = net::AcceptWithin(listener_, kSliceMs * 5);
    if (!client.IsOpen()) continue;
    int index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The index is the connection's place in connections_ and is fixed before its worker starts,
      // so Record and the finished flag always find their slot.
      index = static_cast<int>(connections_.size());
      connections_.push_back(std::make_unique<Connection>());
    }
    ++accepted_;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the lock, so a later SetScripts cannot change a running connection. For
      // example, with two scripts, connection 3 plays scripts[1].
      script = scripts_[std::min<std::size_t>(index, scripts_.size() - 1)];
    }
    // Only this thread changes workers_ until the destructor, which joins this thread first.
    ReapFinished();
    workers_.emplace_back(index, std::thread([this, socket = std::move(client), script = std::move(script),
                                              index]() mutable { Play(std::move(socket), script, index); }));
  }
  // Closed once stopping, so no connection is accepted after the destructor has begun.
  listener_.Close();
}

void ScriptServer::Play(net::Socket socket, const Script& script, int index) {
  char buffer[4096];
  bool reset = false;
  bool alive = true;
  for (const ScriptStep& step : script.steps()) {
    if (!alive || Stopping()) break;
    switch (step.kind) {
      case ScriptStep::Kind::ReadRequest: {
        std::string data;
        std::size_t head_end = std::string::npos;
        std::size_t wanted = SIZE_MAX;  // head + blank line + body, once the head is known
        // The whole request must arrive within 10 s of the step's start.
        const std::uint64_t deadline = platform::clock::SteadyMs() + kReadRequestLimitMs;
        while (data.size() < wanted && !Stopping() && platform::clock::SteadyMs() < deadline) {
          // A head that passes 64 KiB without its blank line ends the read.
          if (head_end == std::string::npos && data.size() >= kMaxRequestHead) break;
          // Each try waits 50 ms. A receive timeout only means nothing arrived in that slice; a
          // close or any other error ends the script.
          std::int64_t n = net::RecvWithin(socket, buffer, sizeof buffer, kSliceMs * 5);
          if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
            Record(index, buffer, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
              // For example, a head ending at offset 100 with Content-Length 12 gives wanted 116:
              // 100, plus 4 for the blank line, plus 12 for the body.
              wanted = head_end + 4 + ContentLength(std::string_view(data).substr(0, head_end));
            }
          } else if (n == 0 || net::LastError() != net::kWSAETIMEDOUT) {
            alive = false;  // the peer closed or the connection broke
            break;
          }
        }
        // A request is kept only when its head was complete. A body cut short keeps what arrived,
        // and bytes past wanted are left out of the body but stay in received.
        if (head_end != std::string::npos) {
          CapturedRequest request;
          std::size_t first_eol = data.find("\r\n");
          request.request_line = data.substr(0, first_eol);
          // When the request line is the whole head, first_eol equals head_end and headers stay
          // empty.
          if (first_eol < head_end) request.headers = data.substr(first_eol + 2, head_end - first_eol - 2);
          request.body = data.substr(head_end + 4, wanted - head_end - 4);
          request.at_ms = platform::clock::SteadyMs();
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(std::move(request));
        }
        break;
      }
      case ScriptStep::Kind::Send:
        // Sent in 64 KiB pieces, each with its own 10 s limit, with stop_ checked between pieces.
        for (std::size_t at = 0; alive && at < step.bytes.size() && !Stopping(); at += kSendPiece) {
          std::string_view piece = std::string_view(step.bytes).substr(at, kSendPiece);
          alive = net::SendAll(socket, piece, kSendPieceLimitMs);
        }
        break;
      case ScriptStep::Kind::Drip:
        for (std::size_t at = 0; alive && at < step.bytes.size(); at += step.piece) {
          std::string_view piece = std::string_view(step.bytes).substr(at, step.piece);
          // A Pause that sees the server stopping ends the drip and, through alive, the script.
          alive = net::SendAll(socket, piece, kSendPieceLimitMs) && Pause(step.ms);
        }
        break;
      case ScriptStep::Kind::Sleep:
        alive = Pause(step.ms);
        break;
      case ScriptStep::Kind::Hold: {
        // A negative ms holds until the server stops or the peer closes.
        const std::uint64_t deadline =
            step.ms < 0 ? UINT64_MAX : platform::clock::SteadyMs() + static_cast<std::uint64_t>(step.ms);
        while (!Stopping() && platform::clock::SteadyMs() < deadline) {
          std::int64_t n = net::RecvWithin(socket, buffer, sizeof buffer, kSliceMs * 5);
          if (n > 0) {
            Record(index, buffer, static_cast<std::size_t>(n));
          } else if (n == 0 || net::LastError() != net::kWSAETIMEDOUT) {
            alive = false;  // the peer closed or the connection broke
            break;
          }
        }
        break;
      }
      case ScriptStep::Kind::Reset:
        // Makes the close at the end send a reset; reset also skips the draining below.
        socket.SetAbortiveClose();
        reset = true;
        alive = false;
        break;
    }
  }
  if (!reset && socket.IsOpen()) {
    // Take in what is still waiting, so that closing sends a FIN, not a reset.
    socket.SetNonBlocking(true);
    std::int64_t n;
    while ((n = socket.Recv(buffer, sizeof buffer)) > 0) Record(index, buffer, static_cast<std::size_t>(n));
    // The write side is shut before the close, so the peer gets the end of the stream.
    socket.ShutdownWrite();
  }
  socket.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  // Set last, after the socket is closed, so WaitFinished and ReapFinished see a connection only
  // once it is done.
  connections_[index]->finished = true;
}

}  // namespace kestra::test
