// Where kestra-tracker keeps its swarms: members keyed by uid, grouped by the
// torrent digest they logged in with. The store does one operation per
// datagram, whole: the sender's check, uid allocation, the peer pick and
// the expiry of silent members live inside it, with the store's own clock,
// so that a shared store answers each datagram in at most one round trip
// and several trackers on it agree. Operations come in batches (one turn of
// the tracker's loop); a store may run a batch in one go, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "downloader/p2p/peer_pick.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "tools/tracker/limits.h"

namespace kestra::tracker {

// The peer pick is shared with the core's side (downloader/p2p).
using zelt::peer_pick::PickGroup;
using zelt::peer_pick::PickedPeer;
using zelt::peer_pick::PickPeerUids;
using zelt::peer_pick::Random;
using zelt::peer_pick::UidPool;

struct Member {
  std::int32_t uid = 0;
  std::uint32_t token = 0;
  zelt::tracker_msg::Digest swarm{};
  platform::net::Address seen{0, 0};  // where its datagrams come from
  std::uint32_t tcp_ip = 0;           // as its Login announced
  std::uint16_t tcp_port = 0;
  std::uint8_t percent = 0;
  bool reported = false;  // its download statistics were taken
  std::uint64_t last_seen_ms = 0;
  bool complete() const { return percent >= 100; }
};

enum class StoreResult : std::uint8_t {
  kOk,
  kNotTheMember,  // the uid is a member's, but the token or the address is not the sender's
  kUnknown,       // no member has the uid
  kFull,          // a Login beyond the store's or the address's bound
  kNotAllowed,    // a second report, or a hole punch to nobody in the swarm
  kUnavailable,   // the store could not be asked
};
const char* StoreResultName(StoreResult result);

// One datagram's work. Every kind but kLogin first checks the sender (uid,
// token and address as its header and socket give them) and refreshes its
// last-seen time.
struct StoreOp {
  enum class Kind : std::uint8_t {
    kLogin,            // a fresh uid with `token`; the sender's old place (same uid, token and IP) is left
    kTouch,            // a heartbeat
    kReportPercent,    // `percent`
    kPickPeers,        // up to kNewPeersSlots members of the swarm, complete first, never the sender
    kHolepunchTarget,  // the member `target` of the sender's swarm
    kMarkReported,     // the member's statistics are taken once
    kLogout,
  };
  Kind kind = Kind::kTouch;
  // The sender as it names itself.
  std::int32_t uid = -1;
  std::uint32_t token = 0;
  platform::net::Address from{0, 0};
  // kLogin: the new member's token and what its Login announced.
  std::uint32_t new_token = 0;
  zelt::tracker_msg::Digest swarm{};
  std::uint32_t tcp_ip = 0;
  std::uint16_t tcp_port = 0;
  std::size_t per_address_limit = kDefaultMembersPerAddress;
  std::uint8_t percent = 0;   // kReportPercent
  std::int32_t target = 0;    // kHolepunchTarget

  // The answer: the sender as stored (for kLogin the new member) when kOk,
  // and the picked peers (kPickPeers) or the one target (kHolepunchTarget).
  StoreResult result = StoreResult::kUnavailable;
  Member member;
  std::vector<Member> peers;
};

class ISwarmStore {
 public:
  virtual ~ISwarmStore() = default;
  // Runs the operations in order and sets each one's answer. `now_ms` is
  // the tracker's clock, which a shared store may replace by its own;
  // `random` is for picks done outside the store's server.
  virtual void Run(std::span<StoreOp> ops, std::uint64_t now_ms, const Random& random) = 0;
  // Forgets at most `at_most` of the members silent for longer than
  // `idle_ms`, the longest silent first; how many, or nullopt when the store
  // could not be asked.
  virtual std::optional<std::size_t> ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms,
                                                  std::size_t at_most) = 0;
  // Why the store was last unavailable; empty while it answers.
  virtual std::string Problem() const { return {}; }
  // Members and swarms, for the operators' gauges; nullopt where counting
  // would cost the store a round trip.
  struct Counts {
    std::size_t members = 0;
    std::optional<std::size_t> swarms;  // where the store keeps no count of them
  };
  virtual std::optional<Counts> CountAll() const { return std::nullopt; }

  // One operation alone (tests and tools).
  StoreOp RunOne(StoreOp op, std::uint64_t now_ms, const Random& random) {
    Run(std::span<StoreOp>(&op, 1), now_ms, random);
    return op;
  }
};

// The embedded store: everything in this process, the tracker's clock.
class MemorySwarmStore : public ISwarmStore {
 public:
  explicit MemorySwarmStore(std::size_t limit = kMaxMembers) : limit_(limit) {}
  void Run(std::span<StoreOp> ops, std::uint64_t now_ms, const Random& random) override;
  std::optional<std::size_t> ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms,
                                          std::size_t at_most) override;

  // Direct access, for tests and the fuzzers.
  // False when the store is full or the uid is taken.
  bool Add(const Member& member);
  std::optional<Member> Find(std::int32_t uid) const;
  void Remove(std::int32_t uid);
  // Up to max members of the swarm for a peer list: the complete ones first,
  // each group in random order, never `asker` (see peer_pick.h). Each tells
  // what a peer list names: its uid, its addresses and its swarm.
  std::vector<Member> PickPeers(const zelt::tracker_msg::Digest& swarm, std::int32_t asker, std::size_t max,
                                const Random& random) const;
  // How many members' datagrams come from the IPv4 address.
  std::size_t CountFrom(std::uint32_t ip) const;
  std::size_t size() const { return members_.size(); }
  std::optional<Counts> CountAll() const override { return Counts{members_.size(), swarms_.size()}; }
  // Every index agrees with the members (for tests and fuzzing; linear).
  bool Consistent() const;

 private:
  // A group of a swarm's members read by position for the pick; each
  // member knows its position, so leaving takes constant time (the last
  // one takes the place). Beside each uid, what a peer list tells of the
  // member (fixed by its Login), so that a pick reads two flat arrays and
  // never the members themselves.
  struct Contact {
    platform::net::Address seen{0, 0};
    std::uint32_t tcp_ip = 0;
    std::uint16_t tcp_port = 0;
  };
  struct Group {
    std::vector<std::int32_t> uids;
    std::vector<Contact> contacts;
    std::size_t size() const { return uids.size(); }
    bool empty() const { return uids.empty(); }
  };
  struct Swarm {
    Group complete, others;
    Group& GroupOf(const Member& m) { return m.complete() ? complete : others; }
  };
  // A member, its position in its group, and its place in the list of
  // members by last-seen time, oldest first: the list needs no node of its
  // own (the members' nodes never move), and the tracker's clock only grows,
  // so a touched member goes to the newest end in constant time.
  struct Stored {
    Member m;
    std::uint32_t position = 0;
    Stored* older = nullptr;
    Stored* newer = nullptr;
  };
  void Join(Group& group, Stored& s);
  void Leave(Group& group, Stored& s);
  void RunOp(StoreOp& op, std::uint64_t now_ms, const Random& random);
  void Login(StoreOp& op, std::uint64_t now_ms);
  // The sender named by the op, checked; nullptr with op.result set when it
  // is not a member's.
  Stored* Check(StoreOp& op);
  // Replaces a member's changing fields (last seen, percentage, report),
  // keeping the indexes.
  void Replace(Stored& stored, const Member& changed);
  std::int32_t FreshUid();
  // Into and out of every index but members_.
  void Index(Stored& s);
  void Unindex(Stored& s);
  // Into and out of the last-seen list.
  void Link(Stored& s);
  void Unlink(Stored& s);

  std::size_t limit_;
  std::int32_t next_uid_ = 1;
  std::unordered_map<std::int32_t, Stored> members_;
  std::map<zelt::tracker_msg::Digest, Swarm> swarms_;
  std::unordered_map<std::uint32_t, std::size_t> per_address_;
  Stored* oldest_ = nullptr;
  Stored* newest_ = nullptr;
};

}  // namespace kestra::tracker
