// Seeds: statistics messages of the member the fuzz target logs in (uid 7),
// plausible and at the edges of what is kept.
// fuzz-libs: kestra_trackertool
#include <string>

#include "downloader/p2p/stats_message.h"
#include "fuzz/support/seed_writer.h"

namespace wire = zelt::tracker_msg;

namespace {

wire::DownloadStats Finished() {
  wire::DownloadStats m;
  m.header = wire::MakeHeader(wire::kDownloadStats, 3, 7, 0x5EED);
  m.end_state = 4;
  m.start_time = 1700000000;
  m.end_time = 1700000060;
  m.peer_bytes = 3u << 20;
  m.http_bytes = 1u << 20;
  m.cdn_count = 2;
  m.cdn = {0x7F000001, 0x7F000002};
  m.version = 27233;
  m.disk_caption = "QEMU HARDDISK";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  kestra::fuzz::WriteSeed(dir, "finished", wire::EncodeDownloadStats(Finished()));
  wire::DownloadStats edge = Finished();
  edge.peer_bytes = 1ull << 50;
  edge.cdn_count = 8;
  edge.end_time = edge.start_time;
  edge.disk_caption = std::string(30, 'D');
  kestra::fuzz::WriteSeed(dir, "at_the_bounds", wire::EncodeDownloadStats(edge));
  wire::DownloadStats stranger = Finished();
  stranger.header.uid = 8;
  kestra::fuzz::WriteSeed(dir, "stranger", wire::EncodeDownloadStats(stranger));
  return 0;
}
