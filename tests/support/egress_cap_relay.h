// A TCP relay on a loopback address that caps what a server sends, summed
// over every connection through it: one token bucket for all of them, as a
// CDN's whole egress is limited. nginx's limit_rate caps each connection
// and so cannot stand in for it. What clients send to the server passes
// unlimited. The kernel here has no traffic shaping; this is ours, in user
// space, for tests and benchmarks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace kestra::test {

// Bytes at a steady rate with a bounded burst. Takers are never refused:
// each reservation is charged at once (the level may go below zero) and
// the taker is told how long to wait before sending, so by any moment t no
// more than burst + rate * t bytes have been let through, and takers are
// served in the order they asked.
class TokenBucket {
 public:
  TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst_bytes);

  // Charges n bytes at now_us (a clock that never goes back); returns the
  // microseconds to wait before sending them.
  std::uint64_t Reserve(std::uint64_t n, std::uint64_t now_us);

 private:
  const double rate_per_us_;
  const double burst_;
  double level_;
  std::uint64_t last_us_ = 0;
  bool started_ = false;
};

class EgressCapRelay {
 public:
  // Read size per step; also the burst of the bucket is a few of these.
  static constexpr std::size_t kPiece = 16 * 1024;
  static constexpr std::uint64_t kBurst = 4 * kPiece;

  // Listens on listen_ip (any port), relays to 127.0.0.1:target_port, and
  // lets the server's bytes through at bytes_per_second over all connections.
  EgressCapRelay(std::uint32_t listen_ip, std::uint16_t target_port, std::uint64_t bytes_per_second);
  ~EgressCapRelay();
  EgressCapRelay(const EgressCapRelay&) = delete;
  EgressCapRelay& operator=(const EgressCapRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Server bytes delivered to clients so far, and connections relayed.
  std::uint64_t bytes_to_clients() const { return to_clients_.load(); }
  int connections() const { return connections_.load(); }

 private:
  struct Link;
  void AcceptLoop();
  void Pump(const std::shared_ptr<Link>& link, bool from_client);
  // Starts a pump on its own thread; the destructor waits for every one.
  void StartPump(const std::shared_ptr<Link>& link, bool from_client);
  // Waits until the bucket lets n server bytes go.
  void Pace(std::size_t n);

  const std::uint16_t target_port_;
  platform::net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> to_clients_{0};
  std::atomic<int> connections_{0};
  std::mutex bucket_mutex_;
  TokenBucket bucket_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Link>> links_;
  // Pumps end with their connection, so a crowd that reconnects does not
  // pile up threads: they run detached and are counted instead.
  int pumps_ = 0;
  std::condition_variable pumps_done_;
  std::thread acceptor_;
};

}  // namespace kestra::test
