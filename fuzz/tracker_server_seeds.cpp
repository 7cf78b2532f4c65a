// Seeds: two members of one swarm logging in, reporting, asking for peers,
// punching a hole and leaving (uids and tokens as the fuzz target's counting
// random source hands them out).
// fuzz-libs: kestra_trackertool
#include <string>

#include "downloader/p2p/tracker_messages.h"
#include "fuzz/support/seed_writer.h"

namespace wire = zelt::tracker_msg;

namespace {

std::string Record(std::uint8_t sender, const std::string& d) {
  std::string out;
  out.push_back(static_cast<char>(sender));
  out.push_back(static_cast<char>(d.size() >> 8));
  out.push_back(static_cast<char>(d.size() & 0xFF));
  return out + d;
}

std::string Login(std::uint8_t swarm) {
  wire::Login m;
  m.header = wire::MakeHeader(wire::kLogin, 0, -1, 0);
  m.tcp_ip = 0x7F000001;
  m.tcp_port = 4000;
  m.digest.fill(swarm);
  return wire::EncodeLogin(m);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  std::string run = Record(0, Login(1)) + Record(1, Login(1));  // uid 1 token 1, uid 2 token 2
  wire::ReportPercent report;
  report.header = wire::MakeHeader(wire::kReportPercent, 1, 1, 1);
  report.percent = 100;
  run += Record(0, wire::EncodeReportPercent(report));
  run += Record(1, wire::EncodeHeaderOnly(wire::MakeHeader(wire::kRequestPeerInfo, 1, 2, 2)));
  wire::HolepunchRequest request;
  request.header = wire::MakeHeader(wire::kHolepunchRequest, 2, 2, 2);
  request.target = {1, 0, 0, 0, 0};
  run += Record(1, wire::EncodeHolepunchRequest(request));
  run += Record(0, wire::EncodeHeaderOnly(wire::MakeHeader(wire::kHeartbeat, 3, 1, 1)));
  run += Record(0, wire::EncodeHeaderOnly(wire::MakeHeader(wire::kLogout, 4, 1, 1)));
  kestra::fuzz::WriteSeed(dir, "swarm_of_two", run);
  kestra::fuzz::WriteSeed(dir, "spoofed_logout",
                          Record(0, Login(1)) + Record(2, wire::EncodeHeaderOnly(wire::MakeHeader(wire::kLogout, 0, 1, 1))));
  return 0;
}
