// What kestra-tracker reads back from a shared swarm store: a script's
// answer holding member records, and a group read back in windows. Whatever
// the bytes, the reader returns nothing or a well-formed answer (uids of 1 and
// up, percentages of 0-100, at most a peer list's worth of peers) that
// encodes back to the same bytes.
// fuzz-libs: kestra_trackertool
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "downloader/p2p/tracker_messages.h"
#include "fuzz/support/byte_reader.h"
#include "tools/tracker/stored_member.h"

using kestra::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto member = kestra::tracker::DecodeStoredMember(bytes)) {
    Require(member->uid >= 1 && member->percent <= 100);
    Require(kestra::tracker::EncodeStoredMember(*member) == bytes);
  }
  if (auto peer = kestra::tracker::DecodeStoredPeer(bytes)) {
    Require(peer->uid >= 1);
    Require(kestra::tracker::EncodeStoredPeer(*peer) == bytes);
  }
  // A group's window read back: whole entries in order, each a member that
  // encodes back to its bytes, or none.
  const auto entries = kestra::tracker::SplitStoredPeers(bytes);
  Require(entries.size() == size / kestra::tracker::kStoredPeerBytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Require(entries[i] == bytes.substr(i * kestra::tracker::kStoredPeerBytes, kestra::tracker::kStoredPeerBytes));
    if (auto peer = kestra::tracker::DecodeStoredPeer(entries[i])) {
      Require(kestra::tracker::EncodeStoredPeer(*peer) == entries[i]);
    }
  }
  auto answer = kestra::tracker::DecodeStoreAnswer(bytes);
  if (!answer) return 0;
  Require(answer->result != kestra::tracker::StoreResult::kUnavailable);
  Require(answer->peers.size() <= zelt::tracker_msg::kNewPeersSlots);
  if (answer->result == kestra::tracker::StoreResult::kOk) Require(answer->member.uid >= 1);
  for (const auto& peer : answer->peers) Require(peer.uid >= 1 && peer.percent <= 100);
  Require(kestra::tracker::EncodeStoreAnswer(*answer) == bytes);
  return 0;
}
