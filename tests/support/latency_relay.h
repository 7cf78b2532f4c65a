// A TCP relay on 127.0.0.1 that makes a loopback server look far away: every
// piece of data is held for a one-way delay in each direction (so a round
// trip takes twice that), and every connection through it is cut at a fixed
// interval, as a flaky path would. The kernel here has no traffic shaping;
// this is ours, in user space, for tests and benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace kestra::test {

class LatencyRelay {
 public:
  // Relays to 127.0.0.1:target_port. cut_every_ms 0: connections are never cut.
  LatencyRelay(std::uint16_t target_port, int one_way_delay_ms, int cut_every_ms);
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections cut by the relay so far, and connections relayed.
  int cuts() const { return cuts_.load(); }
  int connections() const { return connections_.load(); }

 private:
  struct Link;
  void AcceptLoop();
  void CutLoop();
  void Pump(const std::shared_ptr<Link>& link, bool from_client);

  const std::uint16_t target_port_;
  const int delay_ms_;
  const int cut_every_ms_;
  platform::net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::thread cutter_;
};

}  // namespace kestra::test
