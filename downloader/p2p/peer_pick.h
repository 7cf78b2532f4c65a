// Choosing the few members a peer list names, in time that does not grow
// with the swarm: a few random positions are drawn from each group of
// members, nothing is copied. Any swarm store can use it: a group is read
// by position. kestra-tracker answers peer requests with it, and the patch
// day simulation picks each player's peers with the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

namespace zelt::peer_pick {

using Random = std::function<std::uint32_t()>;

// k distinct positions of [0, n) in random order; all n of them when n <= k.
// Draws 2k random numbers at most, whatever n.
std::vector<std::size_t> SamplePositions(std::size_t n, std::size_t k, const Random& random);

// A store whose every read is a command of its own (Redis) reads a group in
// kPickWindows windows of kPickWindowWidth members instead of one position
// per peer.
inline constexpr std::size_t kPickWindows = 4;
inline constexpr std::size_t kPickWindowWidth = 5;

// A run of a group's positions: `entries` from `first`.
struct Window {
  std::uint64_t first = 0;
  std::size_t entries = 0;
};

// Where such a pick reads a group of `size` members: one window at a random
// place in each of kPickWindows equal parts, so that they never overlap;
// one window over positions [0, kPickWindows * kPickWindowWidth) when the
// group has no more (a reader clamps it to what the group holds). Draws
// kPickWindows random numbers at most.
std::vector<Window> DrawWindows(std::uint64_t size, const Random& random);

// A group of members as the pick reads it: their uids by position, so
// that a pick costs no call and no lookup per member.
struct PickGroup {
  std::span<const std::int32_t> uids;
};

// A member the pick chose: its group and its position there, where the
// store keeps whatever else it tells of the member.
struct PickedPeer {
  std::size_t group = 0;
  std::size_t position = 0;
};

// Up to max members for a peer list: from the groups in order (complete
// members first), each group in random order, never `asker`.
std::vector<PickedPeer> PickPeers(std::span<const PickGroup> groups, std::int32_t asker, std::size_t max,
                                  const Random& random);
// The same pick, as uids.
std::vector<std::int32_t> PickPeerUids(std::span<const PickGroup> groups, std::int32_t asker, std::size_t max,
                                       const Random& random);

// A set of uids with adding, removing and reading by position in constant
// time (a removed uid's place is taken by the last one).
class UidPool {
 public:
  bool Add(std::int32_t uid);
  bool Remove(std::int32_t uid);
  bool Contains(std::int32_t uid) const { return positions_.count(uid) != 0; }
  std::size_t size() const { return uids_.size(); }
  std::int32_t at(std::size_t position) const { return uids_[position]; }
  PickGroup AsGroup() const { return {uids_}; }
  // Every uid sits at the position the index gives it.
  bool Consistent() const;

 private:
  std::vector<std::int32_t> uids_;
  std::unordered_map<std::int32_t, std::size_t> positions_;
};

}  // namespace zelt::peer_pick
