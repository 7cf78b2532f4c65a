// Where kestra-tracker keeps its swarms: members keyed by uid, grouped by the
// torrent digest they logged in with. One small interface, so that a shared
// store can take the place of the in-memory one. Every operation but
// removing a slice of silent members takes time independent of the number
// of members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
  std::uint64_t last_seen_ms = 0;
  bool reported = false;  // its download statistics were taken
  bool complete() const { return percent >= 100; }
};

class ISwarmStore {
 public:
  virtual ~ISwarmStore() = default;
  // False when the store is full or the uid is taken.
  virtual bool Add(const Member& member) = 0;
  virtual std::optional<Member> Find(std::int32_t uid) const = 0;
  // Replaces the member of the same uid and swarm; false when there is none.
  virtual bool Update(const Member& member) = 0;
  virtual void Remove(std::int32_t uid) = 0;
  // Up to max members of the swarm for a peer list: the complete ones first,
  // each group in random order, never `asker` (see peer_pick.h).
  virtual std::vector<Member> PickPeers(const zelt::tracker_msg::Digest& swarm, std::int32_t asker, std::size_t max,
                                        const Random& random) const = 0;
  // How many members' datagrams come from the IPv4 address.
  virtual std::size_t CountFrom(std::uint32_t ip) const = 0;
  // Removes at most `at_most` of the members last seen before the cutoff,
  // the longest silent first; returns their uids.
  virtual std::vector<std::int32_t> RemoveSilent(std::uint64_t cutoff_ms, std::size_t at_most) = 0;
  virtual std::size_t size() const = 0;
};

class MemorySwarmStore : public ISwarmStore {
 public:
  explicit MemorySwarmStore(std::size_t limit = kMaxMembers) : limit_(limit) {}
  bool Add(const Member& member) override;
  std::optional<Member> Find(std::int32_t uid) const override;
  bool Update(const Member& member) override;
  void Remove(std::int32_t uid) override;
  std::vector<Member> PickPeers(const zelt::tracker_msg::Digest& swarm, std::int32_t asker, std::size_t max,
                                const Random& random) const override;
  std::size_t CountFrom(std::uint32_t ip) const override;
  std::vector<std::int32_t> RemoveSilent(std::uint64_t cutoff_ms, std::size_t at_most) override;
  std::size_t size() const override { return members_.size(); }
  // Every index agrees with the members (for tests and fuzzing; linear).
  bool Consistent() const;

 private:
  struct Swarm {
    UidPool complete, others;
    UidPool& GroupOf(const Member& m) { return m.complete() ? complete : others; }
  };
  // Takes the member out of every index but members_.
  void Unindex(const Member& m);
  void Index(const Member& m);

  std::size_t limit_;
  std::unordered_map<std::int32_t, Member> members_;
  std::map<zelt::tracker_msg::Digest, Swarm> swarms_;
  std::unordered_map<std::uint32_t, std::size_t> per_address_;
  std::set<std::pair<std::uint64_t, std::int32_t>> by_last_seen_;
};

}  // namespace kestra::tracker
