// What the end-of-download reports say, taken once from the services, and
// the three forms it is sent in: message 110 for the tracker, the statistics
// query URL and the summary in the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "downloader/p2p/stats_message.h"
#include "platform/sysinfo.h"

namespace zelt {

// Begin and end states of a run as the reports name them.
enum StatRunState : std::int32_t {
  kRunBegin = 0,
  kRunContinue = 1,
  kRunComplete = 2,
  kRunCancel = 3,
  kRunFinish = 4,
  kRunFail = 5,
  kRunRestart = 6,
  kRunUnset = -1,
};
const char* RunStateWord(std::int32_t state);
// From the bytes on disk at start.
std::int32_t BeginStateOf(std::uint64_t complete, std::uint64_t total);

inline constexpr const char* kNoTaskName = "zqx";

struct StatSnapshot {
  std::string task_name;  // empty: kNoTaskName
  std::uint32_t version = 0;
  std::int32_t uid = -1;
  std::string local_address;
  std::int32_t http_threads = 0;
  std::int32_t begin_state = kRunBegin;
  std::int32_t end_state = kRunUnset;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::uint64_t peer_bytes = 0;
  std::uint64_t http_bytes = 0;
  std::uint64_t upload_bytes = 0;
  double verified_fraction = 0;
  std::vector<std::uint32_t> cdn;  // most used first; at most kStatsCdnSlots are sent
  platform::sysinfo::HostInfo host;
  std::array<float, tracker_msg::kStatsAverages> averages{};
  float upload_kbs = 0;  // current upload rate, for the summary
};

std::string DottedIp(std::uint32_t ip);
std::string MacText(const std::array<std::uint8_t, 6>& mac);

// The body of message 110 (the header's seq, uid and token are the sender's).
tracker_msg::DownloadStats StatsMessage(const StatSnapshot& s);
// endpoint + "?file=...": the statistics query.
std::string StatQueryUrl(const std::string& endpoint, const StatSnapshot& s);
// "ReportDownloadStat:\n..." and one "http%u=%s" line per CDN address.
std::string StatSummary(const StatSnapshot& s);

}  // namespace zelt
