// The core's tracker client receiving datagrams from its chosen tracker,
// from the other tracker it asked and from a stranger (all on loopback; the
// trackers are discard and daytime ports where nobody answers). A stranger
// never changes the login, only the chosen tracker names peers, and only as
// the answer to a request of ours; no named peer is ourselves or uid 0.
//
// Input: records of [sender byte][length: two bytes, big-endian][bytes]; a
// sender byte of 3 (mod 4) is no datagram but a request for peers, a second
// of the fuzzer's clock after the last.
// fuzz-libs: kestra_p2p_tracker
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "downloader/net/basicnet.h"
#include "downloader/p2p/tracker.h"
#include "downloader/p2p/tracker_messages.h"
#include "fuzz/support/byte_reader.h"

namespace wire = zelt::tracker_msg;
using kestra::fuzz::Require;
using platform::net::Address;

namespace {

const Address kChosen{0x7F000001, 9};
const Address kOther{0x7F000001, 13};
const Address kStranger{0x7F000001, 7777};

class Host : public zelt::ITrackerHost {
 public:
  zelt::Tracker* tracker = nullptr;
  std::size_t added = 0;

  zelt::TrackerList Trackers() override { return {{"127.0.0.1", "127.0.0.1"}, {kChosen.port, kOther.port}}; }
  std::uint16_t TcpListenPort() override { return 4000; }
  std::uint32_t OwnTcpIp() override { return 0x7F000001; }
  std::uint16_t OwnTcpPort() override { return 4000; }
  wire::Digest TorrentDigest() override { return {}; }
  std::uint32_t ReportIntervalPercent() override { return 5; }
  bool AllVerified() override { return false; }
  double VerifiedFraction() override { return 0.5; }
  std::uint32_t NextSeq() override { return seq_++; }
  void SetUdpPort(std::uint16_t) override {}
  void SetMainServer(const std::string&, std::uint16_t) override {}
  void AddPeer(const wire::PeerRecord& r, bool) override {
    Require(r.uid >= 1 && r.uid != tracker->uid());
    ++added;
  }

 private:
  std::uint32_t seq_ = 0;
};

struct World {
  std::uint32_t now = 100000;
  zelt::basicnet::NetPoller poller{[this] { return now; }};
  Host host;
  zelt::Tracker tracker{poller, host};
  World() { host.tracker = &tracker; }
};

std::string Ack() {
  wire::LoginAck a;
  a.header = wire::MakeHeader(wire::kLoginAck, 0, 0, 0);
  a.uid = 5;
  a.token = 55;
  return wire::EncodeLoginAck(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;  // one socket for the whole run
  zelt::Tracker& tracker = world->tracker;
  if (!tracker.logged_in()) {
    if (tracker.udp_port() == 0) tracker.Login();
    const std::string ack = Ack();
    tracker.OnRecv(ack.data(), ack.size(), kChosen);
  }
  kestra::fuzz::ByteReader in(data, size);
  while (!in.empty()) {
    const std::uint8_t who = in.Byte() % 4;
    if (who == 3) {
      world->now += zelt::kPeerRequestIntervalMs + 1;
      tracker.RequestPeerInfo();
      continue;
    }
    const Address& from = who == 0 ? kChosen : who == 1 ? kOther : kStranger;
    std::size_t length = static_cast<std::size_t>(in.Byte()) << 8;
    length |= in.Byte();
    std::string datagram;
    for (std::size_t i = 0; i < length && !in.empty(); ++i) datagram.push_back(static_cast<char>(in.Byte()));

    const bool was_in = tracker.logged_in();
    const Address was_current = tracker.current();
    const std::int32_t was_uid = tracker.uid();
    const std::size_t was_added = world->host.added;
    tracker.OnRecv(datagram.data(), datagram.size(), from);
    if (from == kStranger) {
      Require(tracker.logged_in() == was_in && tracker.current() == was_current && tracker.uid() == was_uid);
    }
    if (!(was_in && from == was_current)) Require(world->host.added == was_added);
    Require(world->host.added - was_added <= 2 * wire::kNewPeersSlots);
  }
  world->poller.Poll();  // sends what was queued
  return 0;
}
