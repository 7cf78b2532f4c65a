/*
 * Turns a download statistics datagram from a known member into a StatsRow after checking that its
 * times, byte counts, speeds, CDN addresses and states are all plausible. The checks run in order
 * on the decoded message, and text fields are built only once the message has passed them.
 */
#include "tools/tracker/stats_row.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestra::tracker {
namespace tm = zelt::tracker_msg;
namespace {

const char* StateWord(std::uint8_t state) {
  static constexpr const char* kWords[] = {"Begin", "Continue", "Complete", "Cancel", "Finish", "Fail", "Restart"};
  // The table has entries 0 through 6, matching kMaxRunState; for example, 2 gives "Complete".
  return state <= kMaxRunState ? kWords[state] : "Unknown";
}

std::string Dotted(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

// Only printable ASCII of a caption reaches the database and the terminal.
std::string Printable(const std::string& text) {
  std::string out;
  // Every byte outside 0x20 to 0x7E, including control characters and bytes above 0x7F, becomes
  // '?'.
  for (char c : text) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

}  // namespace

std::string DigestHex(const tm::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    // The high nibble comes first in lowercase; for example, the byte 0x3A gives "3a".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

bool PlausibleTimes(const tm::DownloadStats& m, std::int64_t now) {
  return m.start_time >= kEarliestStart && m.end_time >= m.start_time && m.end_time <= now + kClockSkewSeconds &&
         m.end_time - m.start_time <= kMaxDownloadSeconds;
}

bool PlausibleBytes(const tm::DownloadStats& m, const StatsBounds& bounds) {
  // The second test subtracts only after the first has shown peer_bytes is no larger than the
  // bound, so the two counts together stay within max_task_bytes without any wrap.
  if (m.peer_bytes > bounds.max_task_bytes || m.http_bytes > bounds.max_task_bytes - m.peer_bytes) return false;
  // A zero-second download counts as one second, and the 128-bit product with max_bytes_per_second
  // cannot overflow.
  const auto seconds = static_cast<unsigned __int128>(std::max<std::int64_t>(m.end_time - m.start_time, 1));
  if (m.peer_bytes + m.http_bytes > seconds * bounds.max_bytes_per_second) return false;
  // The averages are in kB/s; -1 stands for one that could not be computed.
  const double max_kbs = static_cast<double>(bounds.max_bytes_per_second) / 1024.0;
  for (float v : m.averages)
    if (!(v >= -1.0f && static_cast<double>(v) <= max_kbs)) return false;
  return true;
}

bool PlausibleCdn(const tm::DownloadStats& m) {
  if (m.cdn_count > tm::kStatsCdnSlots) return false;
  for (std::uint32_t i = 0; i < m.cdn_count; ++i)
    if (!tm::IsConnectableAddress(m.cdn[i], 80)) return false;
  return true;
}

}  // namespace

std::optional<StatsRow> DecodeStatsRow(std::string_view datagram, const Member& member, std::int64_t now,
                                       const StatsBounds& bounds) {
  auto m = tm::DecodeDownloadStats(datagram);
  // The uid and token must both match the member that sent the datagram, so one member cannot
  // report for another.
  if (!m || m->header.uid != member.uid || m->header.token != member.token) return std::nullopt;
  // PlausibleCdn must pass before the loop below, because it bounds cdn_count by the number of
  // slots.
  if (!PlausibleTimes(*m, now) || !PlausibleBytes(*m, bounds) || !PlausibleCdn(*m)) return std::nullopt;
  if (m->begin_state > kMaxRunState || m->end_state > kMaxRunState) return std::nullopt;
  StatsRow row;
  row.task = DigestHex(member.swarm);
  row.received_at = now;
  row.uid = member.uid;
  row.address = member.seen.ToString();
  row.begin_state = StateWord(m->begin_state);
  row.end_state = StateWord(m->end_state);
  row.start_time = m->start_time;
  row.end_time = m->end_time;
  row.peer_bytes = m->peer_bytes;
  row.http_bytes = m->http_bytes;
  row.version = m->version;
  row.http_threads = m->http_threads;
  for (std::uint32_t i = 0; i < m->cdn_count; ++i) row.cdn += (i ? " " : "") + Dotted(m->cdn[i]);
  row.dns = Dotted(m->dns);
  char mac[18];
  // Six bytes of two digits each plus five dashes plus the terminating NUL need exactly 18 bytes.
  std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", m->mac[0], m->mac[1], m->mac[2], m->mac[3],
                m->mac[4], m->mac[5]);
  row.mac = mac;
  row.disk = Printable(m->disk_caption);
  row.memory_mib = m->memory_mib;
  row.cpu_mhz = m->cpu_mhz;
  for (std::size_t i = 0; i < m->averages.size(); ++i) {
    const float v = m->averages[i];
    char item[512];  // room for any float
    // Example: the averages 12.5 and -1 give "12.50 -1.00".
    std::snprintf(item, sizeof item, "%s%.2f", i ? " " : "", static_cast<double>(v));
    row.averages += item;
  }
  return row;
}

}  // namespace kestra::tracker
