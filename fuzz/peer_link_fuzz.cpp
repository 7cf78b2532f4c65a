// The user manager's receive path over a real loopback link: a peer
// connects and writes the input's bytes (frames of peer messages, or
// anything); the manager answers, serves, requests and drops as its rules
// say. It must never crash, must drop the link once the peer has gone, and
// keeps its queues within their bounds.
//
// Input: the bytes the peer writes after connecting.
// fuzz-libs: kestra_p2p kestra_storage kestra_dlnet
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "downloader/net/basicnet.h"
#include "downloader/p2p/download_store.h"
#include "fuzz/support/peer_link_world.h"
#include "fuzz/support/byte_reader.h"

using kestra::fuzz::Require;
namespace pn = platform::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelt::fuzz::PeerLinkWorld* world = new zelt::fuzz::PeerLinkWorld;  // one listener for the whole run
  Require(world->port() != 0);
  if (size > 65536) return 0;
  pn::Socket s = pn::ConnectTcp({pn::kLoopbackIpv4, world->port()}, 1000);
  Require(s.IsOpen());
  // An earlier input may have sent a corrupt block from this very address.
  const auto local = s.LocalAddress();
  if (local && world->Refused(*local)) return 0;
  Require(world->TurnsUntilLinks(1));
  pn::SendAll(s, kestra::fuzz::AsText(data, size), 1000);
  for (int i = 0; i < 20; ++i) {
    world->Turn();
    char sink[65536];
    while (s.RecvNow(sink, sizeof sink) > 0) {
    }
  }
  s.Close();
  Require(world->TurnsUntilLinks(0));
  Require(world->QueuesBounded());
  return 0;
}
