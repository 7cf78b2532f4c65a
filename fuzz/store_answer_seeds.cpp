// Seeds: the answers of a shared swarm store as its scripts give them: a
// refusal, a member alone, a peer list of a complete and a running member,
// and a hole punch's target.
// fuzz-libs: kestra_trackertool
#include <string>

#include "fuzz/support/seed_writer.h"
#include "tools/tracker/stored_member.h"

namespace kt = kestra::tracker;

namespace {

kt::Member Sample(std::int32_t uid, std::uint8_t percent) {
  kt::Member m;
  m.uid = uid;
  m.token = 0x1000u + static_cast<std::uint32_t>(uid);
  m.swarm.fill(0xAB);
  m.seen = {0x7F000001, static_cast<std::uint16_t>(5000 + uid)};
  m.tcp_ip = 0x7F000001;
  m.tcp_port = 4000;
  m.percent = percent;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  kt::StoreAnswer refused;
  refused.result = kt::StoreResult::kFull;
  kestra::fuzz::WriteSeed(dir, "full", kt::EncodeStoreAnswer(refused));
  kt::StoreAnswer alone;
  alone.result = kt::StoreResult::kOk;
  alone.member = Sample(7, 0);
  kestra::fuzz::WriteSeed(dir, "member", kt::EncodeStoreAnswer(alone));
  kt::StoreAnswer peers = alone;
  peers.peers = {Sample(8, 100), Sample(9, 40)};
  kestra::fuzz::WriteSeed(dir, "peers", kt::EncodeStoreAnswer(peers));
  kt::StoreAnswer target = alone;
  target.peers = {Sample(8, 100)};
  target.whole_peers = true;
  kestra::fuzz::WriteSeed(dir, "hole_punch_target", kt::EncodeStoreAnswer(target));
  kestra::fuzz::WriteSeed(dir, "record", kt::EncodeStoredMember(Sample(10, 100)));
  return 0;
}
