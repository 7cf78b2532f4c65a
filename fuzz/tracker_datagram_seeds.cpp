// Seeds: one datagram of every type, as our encoders write them.
// fuzz-libs: kestra_p2p_wire
#include <string>

#include "downloader/p2p/tracker_messages.h"
#include "fuzz/support/seed_writer.h"

namespace wire = zelt::tracker_msg;

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  wire::Login login;
  login.header = wire::MakeHeader(wire::kLogin, 1, -1, 0);
  login.tcp_ip = 0x7F000001;
  login.tcp_port = 4000;
  login.digest.fill(0x5A);
  kestra::fuzz::WriteSeed(dir, "login", wire::EncodeLogin(login));
  wire::LoginAck ack;
  ack.header = wire::MakeHeader(wire::kLoginAck, 2, 0, 0);
  ack.uid = 3;
  ack.token = 0x12345678;
  kestra::fuzz::WriteSeed(dir, "login_ack", wire::EncodeLoginAck(ack));
  wire::NewPeers peers;
  peers.header = wire::MakeHeader(wire::kNewPeers, 3, 0, 0);
  peers.count = 2;
  peers.records[0] = {4, 0x7F000002, 5000, 0x7F000003, 6000};
  peers.records[1] = {5, 0x7F000004, 5001, 0x7F000004, 6001};
  kestra::fuzz::WriteSeed(dir, "new_peers", wire::EncodeNewPeers(peers));
  wire::Holepunch punch;
  punch.header = wire::MakeHeader(wire::kHolepunch, 4, 0, 0);
  punch.from = peers.records[0];
  kestra::fuzz::WriteSeed(dir, "holepunch", wire::EncodeHolepunch(punch));
  wire::HolepunchRequest request;
  request.header = wire::MakeHeader(wire::kHolepunchRequest, 5, 3, 0x12345678);
  request.target = peers.records[1];
  request.sender = peers.records[0];
  kestra::fuzz::WriteSeed(dir, "holepunch_request", wire::EncodeHolepunchRequest(request));
  wire::ReportPercent report;
  report.header = wire::MakeHeader(wire::kReportPercent, 6, 3, 0x12345678);
  report.percent = 55;
  kestra::fuzz::WriteSeed(dir, "report", wire::EncodeReportPercent(report));
  kestra::fuzz::WriteSeed(dir, "heartbeat", wire::EncodeHeaderOnly(wire::MakeHeader(wire::kHeartbeat, 7, 3, 0x12345678)));
  kestra::fuzz::WriteSeed(dir, "refuse", wire::EncodeHeaderOnly(wire::MakeHeader(wire::kLoginRefuse, 8, 0, 0)));
  return 0;
}
