/*
 * Turns a StatSnapshot into its three report forms: the tracker message, the statistics query URL
 * and the multi-line log summary, with the small converters they share. Speeds in the URL and
 * summary are whole KiB/s over the run's elapsed wall seconds, and zero when end does not follow
 * start. Each form lists at most kStatsCdnSlots CDN addresses.
 */
#include "downloader/stats/stat_snapshot.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace zelt {
namespace {

// An end time not after the start gives 0 rather than a wrapped unsigned span.
std::uint64_t Elapsed(const StatSnapshot& s) {
  return s.end_time > s.start_time ? static_cast<std::uint64_t>(s.end_time - s.start_time) : 0;
}
// Integer KiB/s, rounded down in two steps. Example: 10485760 bytes over 4 s gives 10485760 / 4 =
// 2621440, then / 1024 = 2560.
std::uint64_t KbPerSecond(std::uint64_t bytes, std::uint64_t seconds) {
  return seconds == 0 ? 0 : bytes / seconds / 1024;
}
// Caps the addresses at the message's slot count, so all three forms list the same addresses.
std::size_t CdnCount(const StatSnapshot& s) { return std::min(s.cdn.size(), tracker_msg::kStatsCdnSlots); }

}  // namespace

const char* RunStateWord(std::int32_t state) {
  switch (state) {
    case kRunBegin: return "Begin";
    case kRunContinue: return "Continue";
    case kRunComplete: return "Complete";
    case kRunCancel: return "Cancel";
    case kRunFinish: return "Finish";
    case kRunFail: return "Fail";
    case kRunRestart: return "Restart";
    default: return "Unknown";
  }
}

// Nothing on disk with a known total is a fresh run. All bytes present is kRunComplete, which
// includes 0 of 0 because the first test needs a nonzero total; anything between is kRunContinue.
// Example: 0 of 100 gives Begin, 40 of 100 Continue, 100 of 100 Complete.
std::int32_t BeginStateOf(std::uint64_t complete, std::uint64_t total) {
  if (complete == 0 && total != 0) return kRunBegin;
  return complete == total ? kRunComplete : kRunContinue;
}

// Takes the highest byte as the first part. Example: 0x0A000001 gives 10.0.0.1.
std::string DottedIp(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

std::string MacText(const std::array<std::uint8_t, 6>& mac) {
  // Holds six pairs and five dashes, 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

tracker_msg::DownloadStats StatsMessage(const StatSnapshot& s) {
  tracker_msg::DownloadStats m;
  m.header.type = tracker_msg::kDownloadStats;
  // States and the thread count are narrowed to the message's byte fields.
  m.begin_state = static_cast<std::uint8_t>(s.begin_state);
  m.end_state = static_cast<std::uint8_t>(s.end_state);
  m.http_threads = static_cast<std::uint8_t>(s.http_threads & 0xFF);
  m.dns = s.host.dns;
  m.peer_bytes = s.peer_bytes;
  m.http_bytes = s.http_bytes;
  m.start_time = s.start_time;
  m.end_time = s.end_time;
  m.cdn_count = static_cast<std::uint32_t>(CdnCount(s));
  m.version = s.version;
  // Copies only the counted slots; the rest keep the message's defaults.
  for (std::size_t i = 0; i < m.cdn_count; ++i) m.cdn[i] = s.cdn[i];
  m.mac = s.host.mac;
  m.memory_mib = s.host.memory_mib;
  m.cpu_mhz = s.host.cpu_mhz;
  m.disk_caption = s.host.disk_caption;
  m.averages = s.averages;
  return m;
}

std::string StatQueryUrl(const std::string& endpoint, const StatSnapshot& s) {
  const std::uint64_t elapsed = Elapsed(s);
  char percent[64];
  // Printed with %f, so six decimals. Example: a fraction of 0.5 gives 50.000000.
  std::snprintf(percent, sizeof percent, "%f", s.verified_fraction * 100.0);
  // An empty task name is sent as kNoTaskName. The name and the address are placed in the URL as
  // they are, without escaping.
  std::string url = endpoint + "?file=" + (s.task_name.empty() ? kNoTaskName : s.task_name) +
                    "&version=" + std::to_string(s.version) + "&id=" + std::to_string(s.uid) +
                    "&addr=" + s.local_address + "&dns=" + DottedIp(s.host.dns) +
                    "&p2p=" + std::to_string(s.peer_bytes) + "&http=" + std::to_string(s.http_bytes) +
                    "&start=" + std::to_string(s.start_time) + "&end=" + std::to_string(s.end_time) +
                    "&httpspeed=" + std::to_string(KbPerSecond(s.http_bytes, elapsed)) + "kb/s" +
                    "&p2pspeed=" + std::to_string(KbPerSecond(s.peer_bytes, elapsed)) + "kb/s" +
                    "&percent=" + percent + "&beginstate=" + RunStateWord(s.begin_state) +
                    "&endstate=" + RunStateWord(s.end_state);
  // One httpN parameter per counted CDN address, numbered from http0.
  for (std::size_t i = 0; i < CdnCount(s); ++i) url += "&http" + std::to_string(i) + "=" + DottedIp(s.cdn[i]);
  return url;
}

std::string StatSummary(const StatSnapshot& s) {
  const std::uint64_t elapsed = Elapsed(s);
  const std::uint64_t total = s.peer_bytes + s.http_bytes;
  // Both shares are 0 when nothing was downloaded. The upload share is measured against downloaded
  // bytes, so it can exceed 1.
  const double share = total == 0 ? 0.0 : static_cast<double>(s.peer_bytes) / static_cast<double>(total);
  const double upload_share = total == 0 ? 0.0 : static_cast<double>(s.upload_bytes) / static_cast<double>(total);
  // The caption is cut to kDiskCaptionBytes - 1 characters, the same limit as the message field.
  const std::string caption = s.host.disk_caption.substr(0, tracker_msg::kDiskCaptionBytes - 1);
  char text[1024];
  // snprintf truncates the fixed lines at the buffer size, while the CDN lines appended afterwards
  // have no such limit. A current upload rate that is not positive is printed as 0.
  std::snprintf(text, sizeof text,
                "ReportDownloadStat:\ndns=%s\np2p=%" PRIu64 "\nhttp=%" PRIu64 "\ntotal=%" PRIu64 "\nupload=%" PRIu64
                "\np2p/total=%f\nupload/total=%f\nspeed=%" PRIu64 "kb/s\np2pspeed=%" PRIu64 "kb/s\nhttpspeed=%" PRIu64
                "kb/s\nuploadspeed=%" PRIu64 "kb/s\ntime spended=%" PRIu64 "s\nbeginstate=%s endstate=%s\nmacaddr=%s\n"
                "harddiskcaption=%s\nmemorycapacity=%u\ncpumaxclockspeed=%u\n",
                DottedIp(s.host.dns).c_str(), s.peer_bytes, s.http_bytes, total, s.upload_bytes, share, upload_share,
                KbPerSecond(total, elapsed), KbPerSecond(s.peer_bytes, elapsed), KbPerSecond(s.http_bytes, elapsed),
                static_cast<std::uint64_t>(s.upload_kbs > 0 ? s.upload_kbs : 0), elapsed,
                RunStateWord(s.begin_state), RunStateWord(s.end_state), MacText(s.host.mac).c_str(), caption.c_str(),
                static_cast<unsigned>(s.host.memory_mib), static_cast<unsigned>(s.host.cpu_mhz));
  std::string out = text;
  for (std::size_t i = 0; i < CdnCount(s); ++i) {
    out += "http" + std::to_string(i) + "=" + DottedIp(s.cdn[i]) + "\n";
  }
  return out;
}

}  // namespace zelt
