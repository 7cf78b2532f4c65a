#include "tests/support/latency_relay.h"

#include <deque>
#include <stdexcept>
#include <string>

#include "platform/clock.h"

namespace kestra::test {

namespace net = platform::net;

namespace {
// Bounds how long a pump blocks in a receive, so held data leaves at most about this late.
constexpr int kSliceMs = 5;
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kSendLimitMs = 10000;
}  // namespace

struct LatencyRelay::Link {
  net::Socket client;
  net::Socket server;
  std::atomic<bool> down{false};
  // Ends both directions: the sockets stay open until both pumps are done.
  void Cut() {
    // The exchange lets only the first caller shut down. Shutdown rather than close keeps both
    // sockets valid for the other pump, which may still be using them.
    if (down.exchange(true)) return;
    client.Shutdown();
    server.Shutdown();
  }
};

LatencyRelay::LatencyRelay(std::uint16_t target_port, int one_way_delay_ms, int cut_every_ms)
    : target_port_(target_port), delay_ms_(one_way_delay_ms), cut_every_ms_(cut_every_ms) {
  listener_ = net::ListenTcp(net::Address{net::kLoopbackIpv4, 0});
  if (!listener_.IsOpen()) throw std::runtime_error("latency relay: cannot listen on 127.0.0.1");
  auto local = listener_.LocalAddress();
  if (!local) throw std::runtime_error("latency relay: no local address");
  port_ = local->port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  if (cut_every_ms_ > 0) cutter_ = std::thread([this] { CutLoop(); });
}

LatencyRelay::~LatencyRelay() {
  // Set before the joins: both loops poll stop_ and would never return otherwise.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (cutter_.joinable()) cutter_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->Cut();
    }
  }
  for (std::thread& t : threads_) t.join();
}

void LatencyRelay::AcceptLoop() {
  while (!stop_) {
    // The 50 ms wait keeps stop_ checked even when no client arrives.
    net::Socket client = net::AcceptWithin(listener_, 50);
    if (!client.IsOpen()) continue;
    net::Socket server = net::ConnectTcp(net::Address{net::kLoopbackIpv4, target_port_}, 5000);
    // The accepted client socket is dropped here, closing it.
    if (!server.IsOpen()) continue;  // the client sees its connection close
    client.SetNoDelay(true);
    server.SetNoDelay(true);
    auto link = std::make_shared<Link>();
    link->client = std::move(client);
    link->server = std::move(server);
    ++connections_;
    // Held while adding, since CutLoop and the destructor iterate links_ and threads_.
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { Pump(link, true); });
    threads_.emplace_back([this, link] { Pump(link, false); });
  }
  listener_.Close();
}

void LatencyRelay::CutLoop() {
  // Example: every 1000 ms gives cuts due at start+1000, start+2000 and so on. Checked every 20
  // ms, a cut comes up to about 20 ms late, but advancing next by the interval keeps cuts from
  // drifting.
  std::uint64_t next = platform::clock::SteadyMs() + static_cast<std::uint64_t>(cut_every_ms_);
  while (!stop_) {
    platform::clock::SleepMs(20);
    if (platform::clock::SteadyMs() < next) continue;
    next += static_cast<std::uint64_t>(cut_every_ms_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : links_) {
      auto link = weak.lock();
      // Skipping links already down keeps cuts_ from counting a connection twice.
      if (link && !link->down) {
        link->Cut();
        ++cuts_;
      }
    }
  }
}

void LatencyRelay::Pump(const std::shared_ptr<Link>& link, bool from_client) {
  net::Socket& from = from_client ? link->client : link->server;
  net::Socket& to = from_client ? link->server : link->client;
  struct Held {
    std::uint64_t due;
    std::string bytes;
  };
  std::deque<Held> held;
  bool source_open = true;
  char buffer[kPiece];
  while (!link->down && (source_open || !held.empty())) {
    const std::uint64_t now = platform::clock::SteadyMs();
    // Example with a 100 ms delay: a piece read at t=1000 is due at 1100 and is sent on the first
    // pass at or after that.
    while (!held.empty() && held.front().due <= now) {
      if (!net::SendAll(to, held.front().bytes, kSendLimitMs)) {
        link->Cut();
        return;
      }
      held.pop_front();
    }
    if (!source_open) {
      platform::clock::SleepMs(kSliceMs);
      continue;
    }
    std::int64_t n = net::RecvWithin(from, buffer, sizeof buffer, kSliceMs);
    if (n > 0) {
      held.push_back({platform::clock::SteadyMs() + static_cast<std::uint64_t>(delay_ms_),
                      std::string(buffer, static_cast<std::size_t>(n))});
    } else if (n == 0 || net::LastError() != net::kWSAETIMEDOUT) {
      source_open = false;  // what is held still goes out, then the far side learns of the close
    }
  }
  // After a cut the sockets are already shut down. Otherwise the far side gets the end of stream
  // only after every held byte.
  if (!link->down) to.ShutdownWrite();
}

}  // namespace kestra::test
