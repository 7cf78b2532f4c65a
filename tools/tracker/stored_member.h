// The bytes a shared swarm store keeps of a member, and the answer its
// server-side scripts give for one operation. Whatever comes back from the
// store is read as hostile (another program may have written the key):
// every length and value is checked before it becomes a Member.
//
// A member record, 38 bytes, little-endian: i32 uid, u32 token, 16 bytes of
// swarm digest, u32 ip and u16 port its datagrams come from, u32 tcp ip and
// u16 tcp port its Login announced, u8 percent (0-100), u8 reported (0/1).
//
// A member's mark, 21 bytes: its token and swarm, as bytes 4-23 of its
// record, then u8 1 when it is complete (percent 100), else 0.
//
// A peer entry, 16 bytes: i32 uid, u32 ip, u16 port, u32 tcp ip, u16 tcp
// port: what a peer list tells of a member.
//
// An answer: u8 result (StoreResult, kOk to kNotAllowed), u8 count of
// peers, u8 width of each (16: peer entries, 38: whole records); when the
// result is kOk the sender's record follows, then `count` peers (count and
// width are 0 otherwise; count is at most kNewPeersSlots).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tracker/swarm_store.h"

namespace kestra::tracker {

inline constexpr std::size_t kStoredMemberBytes = 38;
inline constexpr std::size_t kStoredPeerBytes = 16;
inline constexpr std::size_t kStoredMarkBytes = 21;

std::string EncodeStoredMember(const Member& member);
std::optional<Member> DecodeStoredMember(std::string_view bytes);
std::string EncodeStoredMark(std::uint32_t token, const zelt::tracker_msg::Digest& swarm, bool complete);
std::string EncodeStoredPeer(const Member& member);
std::optional<Member> DecodeStoredPeer(std::string_view bytes);
// A run of a group read back (peer entries one after another): its whole
// entries in order, a cut one at the end left out. Each may still be no
// member (a place past the group's end reads as zeroes).
std::vector<std::string_view> SplitStoredPeers(std::string_view bytes);

struct StoreAnswer {
  StoreResult result = StoreResult::kUnavailable;
  Member member;
  std::vector<Member> peers;
  bool whole_peers = false;  // peers as whole records, not peer entries
};

std::string EncodeStoreAnswer(const StoreAnswer& answer);
std::optional<StoreAnswer> DecodeStoreAnswer(std::string_view bytes);

}  // namespace kestra::tracker
