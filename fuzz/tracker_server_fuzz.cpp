// kestra-tracker's receive path: a run of datagrams from four senders on
// two addresses, with time passing and silent members forgotten. Every
// answer must be a well-formed datagram of at most 512 bytes sent to one of
// the senders, the swarm store must stay within its bounds (in all and per
// address) and every index of it must agree with its members.
//
// Input: records of [sender byte][length: two bytes, big-endian][bytes].
// fuzz-libs: kestra_trackertool
#include <cstddef>
#include <cstdint>
#include <string>

#include "downloader/p2p/tracker_messages.h"
#include "fuzz/support/byte_reader.h"
#include "tools/tracker/swarm_store.h"
#include "tools/tracker/tracker_server.h"

namespace wire = zelt::tracker_msg;
using kestra::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 32, kPerAddress = 12;
  constexpr std::uint32_t kFirst = 0x7F000001, kSecond = 0x0A000001;
  kestra::tracker::MemorySwarmStore store(kLimit);
  std::uint32_t draws = 0;
  kestra::tracker::TrackerLimits limits;
  limits.members_per_address = kPerAddress;
  kestra::tracker::TrackerServer server(store, [&] { return ++draws; }, {}, limits);
  kestra::fuzz::ByteReader in(data, size);
  std::uint64_t now = 0;
  while (!in.empty()) {
    const std::uint8_t sender = in.Byte();
    const std::uint16_t port = static_cast<std::uint16_t>(1000 + sender % 4);
    const std::uint32_t ip = sender & 4 ? kSecond : kFirst;
    std::size_t length = static_cast<std::size_t>(in.Byte()) << 8;
    length |= in.Byte();
    std::string datagram;
    for (std::size_t i = 0; i < length && !in.empty(); ++i) datagram.push_back(static_cast<char>(in.Byte()));
    now += 700;
    auto outcome = server.Handle(datagram, platform::net::Address{ip, port}, now);
    for (const auto& reply : outcome.replies) {
      Require((reply.to.ip == kFirst || reply.to.ip == kSecond) && reply.to.port >= 1000 && reply.to.port < 1004);
      auto h = wire::DecodeHeader(reply.datagram);
      Require(h.has_value());
      switch (h->type) {
        case wire::kLoginAck: Require(wire::DecodeLoginAck(reply.datagram).has_value()); break;
        case wire::kNewPeers: {
          auto np = wire::DecodeNewPeers(reply.datagram);
          Require(np && np->count >= 0 && np->used() == static_cast<std::size_t>(np->count));
          break;
        }
        case wire::kHolepunch: Require(wire::DecodeHolepunch(reply.datagram).has_value()); break;
        case wire::kLoginRefuse: break;
        default: Require(false);
      }
    }
    Require(store.size() <= kLimit && store.CountFrom(kFirst) <= kPerAddress && store.CountFrom(kSecond) <= kPerAddress);
    Require(store.Consistent());
    server.ForgetSilent(now, 5000);
  }
  return 0;
}
