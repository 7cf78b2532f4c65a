// Seeds: the chosen tracker naming peers when asked and relaying a hole punch, the other
// tracker accepting late, a stranger naming peers and refusing us.
// fuzz-libs: kestra_p2p_wire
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

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  wire::NewPeers peers;
  peers.header = wire::MakeHeader(wire::kNewPeers, 1, 0, 0);
  peers.count = 3;
  peers.records[0] = {6, 0x7F000002, 5000, 0x7F000003, 6000};
  peers.records[1] = {5, 0x7F000004, 5001, 0x7F000004, 6001};  // ourselves
  peers.records[2] = {0, 0x7F000005, 5002, 0x7F000005, 6002};
  wire::Holepunch punch;
  punch.header = wire::MakeHeader(wire::kHolepunch, 2, 0, 0);
  punch.from = peers.records[0];
  wire::LoginAck ack;
  ack.header = wire::MakeHeader(wire::kLoginAck, 3, 0, 0);
  ack.uid = 8;
  ack.token = 88;
  const std::string refuse = wire::EncodeHeaderOnly(wire::MakeHeader(wire::kLoginRefuse, 4, 0, 0));
  // The request for peers (sender 3) comes first: a list is taken only as
  // its answer.
  const std::string ask(1, '\x03');
  kestra::fuzz::WriteSeed(dir, "chosen_names_peers",
                          ask + Record(0, wire::EncodeNewPeers(peers)) + Record(0, wire::EncodeHolepunch(punch)));
  kestra::fuzz::WriteSeed(dir, "other_accepts_late", Record(1, wire::EncodeLoginAck(ack)) + Record(1, refuse));
  kestra::fuzz::WriteSeed(dir, "stranger", Record(2, wire::EncodeNewPeers(peers)) + Record(2, refuse) +
                                               Record(2, wire::EncodeLoginAck(ack)));
  // The chosen tracker writing our login (uid 5, token 55 in the target's
  // acknowledgement) in its header, then a list without it.
  wire::NewPeers signed_peers = peers;
  signed_peers.header = wire::MakeHeader(wire::kNewPeers, 5, 5, 55);
  kestra::fuzz::WriteSeed(dir, "chosen_names_our_login",
                          ask + Record(0, wire::EncodeNewPeers(signed_peers)) + ask +
                              Record(0, wire::EncodeNewPeers(peers)));
  kestra::fuzz::WriteSeed(dir, "chosen_refuses", Record(0, refuse) + Record(0, wire::EncodeNewPeers(peers)));
  return 0;
}
