// kestra-tracker's reading of a download statistics message (type 110): a
// datagram as sent, and the same bytes with the header of the member that
// logged in, so that the checks of the body are reached. Whatever is kept
// must be plausible and printable.
//
// Input: the datagram.
// fuzz-libs: kestra_trackertool
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>

#include "downloader/p2p/stats_message.h"
#include "fuzz/support/byte_reader.h"
#include "tools/tracker/stats_row.h"

namespace wire = zelt::tracker_msg;
using kestra::fuzz::Require;

namespace {

void Check(const kestra::tracker::StatsRow& row) {
  const kestra::tracker::StatsBounds bounds;
  Require(row.end_time >= row.start_time && row.start_time >= kestra::tracker::kEarliestStart);
  Require(row.end_time - row.start_time <= kestra::tracker::kMaxDownloadSeconds);
  Require(row.peer_bytes <= bounds.max_task_bytes && row.http_bytes <= bounds.max_task_bytes - row.peer_bytes);
  // Whole addresses, not substrings: "210.0.0.0" is a fine CDN.
  std::size_t from = 0;
  while (from <= row.cdn.size() && !row.cdn.empty()) {
    const std::size_t space = std::min(row.cdn.find(' ', from), row.cdn.size());
    const std::string address = row.cdn.substr(from, space - from);
    Require(address != "0.0.0.0" && address != "255.255.255.255");
    from = space + 1;
  }
  Require(row.begin_state != "Unknown" && row.end_state != "Unknown");
  std::size_t addresses = row.cdn.empty() ? 0 : 1;
  for (char c : row.cdn) addresses += c == ' ' ? 1 : 0;
  Require(addresses <= wire::kStatsCdnSlots);
  Require(row.disk.size() < wire::kDiskCaptionBytes);
  for (char c : row.disk) Require(c >= 0x20 && c < 0x7F);
  Require(row.task.size() == 32 && row.uid == 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestra::tracker::Member member;
  member.uid = 7;
  member.token = 0x5EED;
  member.swarm.fill(0x42);
  member.seen = {0x7F000001, 4000};
  std::string datagram(reinterpret_cast<const char*>(data), size);
  if (auto row = kestra::tracker::DecodeStatsRow(datagram, member, 1700000000)) Check(*row);
  if (datagram.size() >= wire::kHeaderBytes) {
    // The member's own header in front of the fuzzed body.
    const std::string header = wire::EncodeHeaderOnly(wire::MakeHeader(wire::kDownloadStats, 0, 7, 0x5EED));
    std::string own = datagram;
    own.replace(0, 16, header.substr(0, 16));
    own[16] = static_cast<char>(own.size() - wire::kHeaderBytes);
    own[17] = own[18] = own[19] = 0;
    auto row = kestra::tracker::DecodeStatsRow(own, member, 1700000000);
    if (row) Check(*row);
    Require(row.has_value() == false || own.size() == wire::kDownloadStatsBytes);
    // What decodes encodes to the same bytes (the caption up to its NUL).
    if (auto m = wire::DecodeDownloadStats(own)) {
      auto again = wire::DecodeDownloadStats(wire::EncodeDownloadStats(*m));
      Require(again && again->peer_bytes == m->peer_bytes && again->http_bytes == m->http_bytes &&
              again->cdn == m->cdn && again->disk_caption == m->disk_caption && again->end_time == m->end_time);
    }
  }
  return 0;
}
