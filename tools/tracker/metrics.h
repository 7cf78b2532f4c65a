// kestra-tracker's counters for the operators: what the datagram loop
// received, answered and dropped, how many members and swarms it holds, how
// long the store takes, how many statistics rows wait; and whether the
// tracker is healthy. The loop writes, the HTTP thread reads (Render,
// HealthAt): every value is an atomic of its own, so neither waits for the
// other. Names and labels come from fixed lists, so a hostile datagram can
// never add a series.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tracker/tracker_server.h"

namespace kestra::tracker {

// The message types counted by name; every other type (and a datagram
// without a readable header) counts as "other".
inline constexpr std::array<std::uint32_t, 7> kReceivedTypes = {
    zelt::tracker_msg::kLogin,     zelt::tracker_msg::kRequestPeerInfo, zelt::tracker_msg::kLogout,
    zelt::tracker_msg::kHeartbeat, zelt::tracker_msg::kReportPercent,   zelt::tracker_msg::kDownloadStats,
    zelt::tracker_msg::kHolepunchRequest};
inline constexpr std::array<std::uint32_t, 4> kAnswerTypes = {
    zelt::tracker_msg::kLoginAck, zelt::tracker_msg::kNewPeers, zelt::tracker_msg::kLoginRefuse,
    zelt::tracker_msg::kHolepunch};
// Upper bounds (seconds) of the store round-trip histogram's buckets, and
// the same as the texts of their "le" labels.
inline constexpr std::array<double, 12> kRoundTripBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                             0.01,   0.025,   0.05,   0.1,   0.25,   1.0};

struct Health {
  bool healthy = true;
  std::string why;  // what makes it unhealthy, empty when healthy
};

class TrackerMetrics {
 public:
  // Written by the datagram loop.
  void CountDatagram(const Outcome& outcome);
  // One answer the loop tried to send, by the type in its header.
  void CountAnswer(std::string_view datagram, bool sent);
  void SetMembers(std::uint64_t members) { members_.store(members, std::memory_order_relaxed); }
  // A store that counts its swarms cheaply reports them; until one does the
  // gauge is not shown.
  void SetSwarms(std::uint64_t swarms);
  void ObserveStoreRoundTrip(double seconds);
  void SetStatsRows(std::uint64_t waiting, std::uint64_t dropped);

  // Health: the store side says whether it can reach its store; the loop
  // marks each tick, so a loop that stopped turning is seen; stopping is
  // said once the tracker has been asked to end.
  void SetStoreAvailable(bool available) { store_available_.store(available, std::memory_order_relaxed); }
  void MarkLoopTurn(std::uint64_t now_ms) { last_turn_ms_.store(now_ms, std::memory_order_relaxed); }
  void SetStopping() { stopping_.store(true, std::memory_order_relaxed); }
  Health HealthAt(std::uint64_t now_ms) const;

  // Every counter in the Prometheus text exposition format (0.0.4).
  std::string Render() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::array<Counter, kReceivedTypes.size() + 1> received_{};
  std::array<Counter, kAnswerTypes.size() + 1> answered_{};
  std::array<Counter, kAnswerTypes.size() + 1> answer_failed_{};
  std::array<Counter, kDropReasons> dropped_{};
  Counter members_{0};
  Counter swarms_{0};
  std::atomic<bool> swarms_known_{false};
  // Non-cumulative bucket counts, the last one for values above every bound.
  std::array<Counter, kRoundTripBounds.size() + 1> round_trip_buckets_{};
  Counter round_trip_nanoseconds_{0};
  Counter stats_waiting_{0};
  Counter stats_dropped_{0};
  std::atomic<bool> store_available_{true};
  std::atomic<std::uint64_t> last_turn_ms_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kestra::tracker
