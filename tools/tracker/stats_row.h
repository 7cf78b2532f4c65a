// What kestra-tracker keeps of a download statistics message (type 110):
// one row per download, decoded and checked without a database so that the
// fuzzers and the tests reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/p2p/stats_message.h"
#include "tools/tracker/limits.h"
#include "tools/tracker/swarm_store.h"

namespace kestra::tracker {

inline constexpr std::uint8_t kMaxRunState = 6;

// What a row may claim, from the tracker's options.
struct StatsBounds {
  std::uint64_t max_task_bytes = kDefaultMaxTaskMib << 20;  // peers and CDN together
  std::uint64_t max_bytes_per_second = kDefaultMaxMibPerSecond << 20;
};

struct StatsRow {
  std::string task;  // the swarm: the torrent digest in hexadecimal
  std::int64_t received_at = 0;  // seconds since 1970
  std::int32_t uid = 0;
  std::string address;  // where the member's datagrams come from
  std::string begin_state, end_state;
  std::int64_t start_time = 0, end_time = 0;
  std::uint64_t peer_bytes = 0, http_bytes = 0;
  std::uint32_t version = 0;
  std::uint32_t http_threads = 0;
  std::string cdn;  // blank-separated dotted addresses, most used first
  std::string dns, mac, disk;
  std::uint32_t memory_mib = 0, cpu_mhz = 0;
  std::string averages;  // ten kB/s figures, blank-separated
  // Set by a sink that needs each row told apart when a batch is sent again
  // (PostgreSQL); not part of the report.
  std::string key;
};

std::string DigestHex(const zelt::tracker_msg::Digest& digest);

// The row of a message 110 that the member sent; nullopt when the datagram
// is not a whole message, names another member, or carries values no honest
// download has: unknown states; a start before 2000, an end before the start,
// more than a day after `now` or more than 30 days after the start; more
// bytes than the task bound or than the speed bound allows in that time; an
// average speed beyond that bound; more CDN addresses than the slots, or one
// nobody can connect to (0.0.0.0, broadcast, multicast).
std::optional<StatsRow> DecodeStatsRow(std::string_view datagram, const Member& member, std::int64_t now,
                                       const StatsBounds& bounds = {});

}  // namespace kestra::tracker
