#include "tests/support/egress_cap_relay.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace kestra::test {

namespace net = platform::net;

namespace {
constexpr int kAcceptSliceMs = 50;    // how often the acceptor looks at the stop flag
constexpr int kRecvSliceMs = 1000;    // a pump's wait; the destructor's cut ends it at once
constexpr int kSendLimitMs = 60000;   // a client that stops reading is dropped after this
constexpr int kBacklog = 512;         // a flash crowd connects all at once
constexpr int kConnectMs = 5000;

std::uint64_t NowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
}  // namespace

TokenBucket::TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst_bytes)
    : rate_per_us_(static_cast<double>(bytes_per_second) / 1e6),
      burst_(static_cast<double>(burst_bytes)),
      level_(static_cast<double>(burst_bytes)) {
  if (bytes_per_second == 0) throw std::invalid_argument("token bucket: rate 0");
}

std::uint64_t TokenBucket::Reserve(std::uint64_t n, std::uint64_t now_us) {
  if (!started_) {
    started_ = true;
    last_us_ = now_us;
  }
  if (now_us > last_us_) {
    level_ = std::min(burst_, level_ + static_cast<double>(now_us - last_us_) * rate_per_us_);
    last_us_ = now_us;
  }
  level_ -= static_cast<double>(n);
  if (level_ >= 0) return 0;
  return static_cast<std::uint64_t>(-level_ / rate_per_us_ + 0.999);
}

struct EgressCapRelay::Link {
  net::Socket client;
  net::Socket server;
  std::atomic<bool> down{false};
  void Cut() {
    if (down.exchange(true)) return;
    client.Shutdown();
    server.Shutdown();
  }
};

EgressCapRelay::EgressCapRelay(std::uint32_t listen_ip, std::uint16_t target_port, std::uint64_t bytes_per_second)
    : target_port_(target_port), bucket_(bytes_per_second, kBurst) {
  if (!net::IsLoopbackIp(listen_ip)) throw std::invalid_argument("egress cap relay: loopback addresses only");
  listener_ = net::ListenTcp(net::Address{listen_ip, 0}, kBacklog);
  if (!listener_.IsOpen()) throw std::runtime_error("egress cap relay: cannot listen");
  auto local = listener_.LocalAddress();
  if (!local) throw std::runtime_error("egress cap relay: no local address");
  port_ = local->port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

EgressCapRelay::~EgressCapRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->Cut();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  pumps_done_.wait(lock, [this] { return pumps_ == 0; });
}

void EgressCapRelay::StartPump(const std::shared_ptr<Link>& link, bool from_client) {
  ++pumps_;  // under mutex_
  std::thread([this, link, from_client] {
    Pump(link, from_client);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--pumps_ == 0) pumps_done_.notify_all();
  }).detach();
}

void EgressCapRelay::AcceptLoop() {
  while (!stop_) {
    net::Socket client = net::AcceptWithin(listener_, kAcceptSliceMs);
    if (!client.IsOpen()) continue;
    net::Socket server = net::ConnectTcp(net::Address{net::kLoopbackIpv4, target_port_}, kConnectMs);
    if (!server.IsOpen()) continue;  // the client sees its connection close
    client.SetNoDelay(true);
    server.SetNoDelay(true);
    auto link = std::make_shared<Link>();
    link->client = std::move(client);
    link->server = std::move(server);
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Links that ended leave their slot to the next one.
    std::erase_if(links_, [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
    links_.push_back(link);
    StartPump(link, true);
    StartPump(link, false);
  }
  listener_.Close();
}

void EgressCapRelay::Pace(std::size_t n) {
  std::uint64_t wait_us;
  {
    std::lock_guard<std::mutex> lock(bucket_mutex_);
    wait_us = bucket_.Reserve(n, NowUs());
  }
  if (wait_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
}

void EgressCapRelay::Pump(const std::shared_ptr<Link>& link, bool from_client) {
  net::Socket& from = from_client ? link->client : link->server;
  net::Socket& to = from_client ? link->server : link->client;
  char buffer[kPiece];
  while (!link->down && !stop_) {
    const std::int64_t n = net::RecvWithin(from, buffer, sizeof buffer, kRecvSliceMs);
    if (n < 0 && net::LastError() == net::kWSAETIMEDOUT) continue;
    if (n <= 0) {
      // The source ended: the far side learns of it once all before went out.
      if (n == 0 && !link->down) {
        to.ShutdownWrite();
        return;
      }
      link->Cut();
      return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (!from_client) Pace(size);
    if (!net::SendAll(to, std::string_view(buffer, size), kSendLimitMs)) {
      link->Cut();
      return;
    }
    if (!from_client) to_clients_ += size;
  }
}

}  // namespace kestra::test
