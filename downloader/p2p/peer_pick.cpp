/*
 * Picks a few peers from large groups of uids by drawing random positions, so the cost follows the
 * count wanted and not the group size. PickPeers walks the groups in order and samples each one
 * for the count still missing. PickPeerUids maps its picks to uids. UidPool keeps its uids in a
 * vector and indexes them with a uid-to-position map.
 */
#include "downloader/p2p/peer_pick.h"

#include <algorithm>
#include <numeric>

namespace zelt::peer_pick {

std::vector<std::size_t> SamplePositions(std::size_t n, std::size_t k, const Random& random) {
  std::vector<std::size_t> out;
  if (n <= k) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::size_t{0});
  } else {
    // Floyd's algorithm: each j adds one new position, uniformly.
    out.reserve(k);
    for (std::size_t j = n - k; j < n; ++j) {
      const std::size_t t = random() % (j + 1);
      // Every earlier pick is below j, so j is free whenever t repeats. E.g. n=5, k=2: j=3 may
      // draw t=1, then j=4 drawing 1 again takes 4.
      out.push_back(std::find(out.begin(), out.end(), t) == out.end() ? t : j);
    }
  }
  // The set drawn above is uniform but its order is not, since repeats land on j late. This
  // Fisher-Yates pass shuffles it and draws size-1 more numbers.
  for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[random() % i]);
  return out;
}

std::vector<Window> DrawWindows(std::uint64_t size, const Random& random) {
  if (size <= kPickWindows * kPickWindowWidth) return {{0, kPickWindows * kPickWindowWidth}};
  std::vector<Window> windows;
  for (std::uint64_t k = 0; k < kPickWindows; ++k) {
    const std::uint64_t part = k * size / kPickWindows;
    // Part k spans [k*size/4, (k+1)*size/4), and places counts the window starts that fit in it.
    // E.g. size 100: part 0 is [0,25) with 21 starts, so its window ends by 25. With size above
    // 20, each part holds at least 5.
    const std::uint64_t places = (k + 1) * size / kPickWindows - part - kPickWindowWidth + 1;
    windows.push_back({part + random() % places, kPickWindowWidth});
  }
  return windows;
}

std::vector<PickedPeer> PickPeers(std::span<const PickGroup> groups, std::int32_t asker, std::size_t max,
                                  const Random& random) {
  std::vector<PickedPeer> out;
  out.reserve(max);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // With max 0 nothing is sampled at all.
    if (out.size() >= max) break;
    const auto uids = groups[g].uids;
    // One more than needed, in case the asker is among them.
    for (std::size_t position : SamplePositions(uids.size(), max - out.size() + 1, random))
      if (uids[position] != asker && out.size() < max) out.push_back({g, position});
  }
  return out;
}

std::vector<std::int32_t> PickPeerUids(std::span<const PickGroup> groups, std::int32_t asker, std::size_t max,
                                       const Random& random) {
  std::vector<std::int32_t> out;
  for (const PickedPeer& p : PickPeers(groups, asker, max, random)) out.push_back(groups[p.group].uids[p.position]);
  return out;
}

bool UidPool::Add(std::int32_t uid) {
  // A duplicate uid is refused. A new uid's position is the vector's current size.
  if (!positions_.emplace(uid, uids_.size()).second) return false;
  uids_.push_back(uid);
  return true;
}

bool UidPool::Remove(std::int32_t uid) {
  auto it = positions_.find(uid);
  if (it == positions_.end()) return false;
  const std::size_t position = it->second;
  positions_.erase(it);
  // Moves the last uid into the hole. This is skipped when the removed uid was last, because
  // writing positions_ would then re-add it.
  if (position + 1 != uids_.size()) {
    uids_[position] = uids_.back();
    positions_[uids_[position]] = position;
  }
  uids_.pop_back();
  return true;
}

bool UidPool::Consistent() const {
  // The size check plus every lookup together prove that the map and the vector match one to one.
  if (positions_.size() != uids_.size()) return false;
  for (std::size_t i = 0; i < uids_.size(); ++i) {
    auto it = positions_.find(uids_[i]);
    if (it == positions_.end() || it->second != i) return false;
  }
  return true;
}

}  // namespace zelt::peer_pick
