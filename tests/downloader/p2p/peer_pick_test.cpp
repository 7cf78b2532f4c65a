// The peer pick that kestra-tracker answers with and the patch day
// simulation connects by.
#include "downloader/p2p/peer_pick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

namespace zelt::peer_pick {
namespace {

// The seed is printed so that a failing run can be repeated. SamplePositions(n, k) must give
// min(n, k) distinct positions below n: none for n = 0, and still 16 for n = 17. Each case runs 50
// draws.
TEST(PeerPickTest, PositionsAreDistinctAndInRange) {
  const std::uint32_t seed = 1214;
  std::printf("seed %u\n", seed);
  std::mt19937 engine(seed);
  const Random random = [&] { return static_cast<std::uint32_t>(engine()); };
  struct Case {
    std::size_t n, k, expected;
  } cases[] = {{0, 16, 0}, {5, 16, 5}, {16, 16, 16}, {17, 16, 16}, {100000, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    for (int round = 0; round < 50; ++round) {
      const std::vector<std::size_t> got = SamplePositions(c.n, c.k, random);
      ASSERT_EQ(got.size(), c.expected);
      EXPECT_EQ(std::set<std::size_t>(got.begin(), got.end()).size(), got.size());
      EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](std::size_t p) { return p < c.n; }));
    }
  }
}

// A windowed pick's windows: within the group, never overlapping, one per
// quarter; a small group is read whole from its start.
TEST(PeerPickTest, WindowsAreDisjointAndInTheirPartsOfTheGroup) {
  // Groups of up to 20 entries give one window at position 0 spanning kPickWindows *
  // kPickWindowWidth entries. This is checked even when the group is smaller, as with sizes 0 and
  // 5. Larger groups give four windows of kPickWindowWidth. Window k must lie in [k * size /
  // kPickWindows, (k + 1) * size / kPickWindows). For size 1000 and four windows, window 1 lies
  // within 250 to 500. The 3000000000 size needs the 64-bit sum.
  const std::uint32_t seed = 1214;
  std::printf("seed %u\n", seed);
  std::mt19937 engine(seed);
  const Random random = [&] { return static_cast<std::uint32_t>(engine()); };
  struct Case {
    std::uint64_t size;
    std::size_t windows;
  } cases[] = {{0, 1}, {5, 1}, {20, 1}, {21, 4}, {22, 4}, {1000, 4}, {3000000000ull, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    for (int round = 0; round < 200; ++round) {
      const std::vector<Window> got = DrawWindows(c.size, random);
      ASSERT_EQ(got.size(), c.windows);
      if (c.windows == 1) {
        EXPECT_EQ(got[0].first, 0u);
        EXPECT_EQ(got[0].entries, kPickWindows * kPickWindowWidth);
        continue;
      }
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].entries, kPickWindowWidth);
        EXPECT_GE(got[k].first, k * c.size / kPickWindows) << k;
        EXPECT_LE(got[k].first + got[k].entries, (k + 1) * c.size / kPickWindows) << k;
      }
    }
  }
}

// Every member of a group larger than a list is named some time or other
// (those just past a list's length too), the asker never, and each list is
// full and names no one twice.
TEST(PeerPickTest, EveryMemberIsNamedInTurnAndNeverTheAsker) {
  // Uid 7 is both a member and the asker, so members - 1 uids can be named. With 18 members and
  // lists of 16, each list leaves one of the 17 out, yet after 2000 rounds every one of them must
  // have appeared.
  std::mt19937 engine(11);
  const Random random = [&] { return static_cast<std::uint32_t>(engine()); };
  for (std::int32_t members : {18, 20, 21, 100}) {
    SCOPED_TRACE(members);
    UidPool group;
    for (std::int32_t uid = 1; uid <= members; ++uid) group.Add(uid);
    const PickGroup groups[] = {group.AsGroup()};
    std::set<std::int32_t> named;
    for (int round = 0; round < 2000; ++round) {
      const std::vector<std::int32_t> got = PickPeerUids(groups, 7, 16, random);
      ASSERT_EQ(got.size(), 16u);
      ASSERT_EQ(std::set<std::int32_t>(got.begin(), got.end()).size(), got.size());
      ASSERT_EQ(std::count(got.begin(), got.end(), 7), 0);
      named.insert(got.begin(), got.end());
    }
    EXPECT_EQ(named.size(), static_cast<std::size_t>(members - 1));
  }
}

// The first group holds uids 1 to 3, the second 10 to 39. Asker 2 is in the first group, so the
// list opens with the other two. Asker 10, or 99 who is in neither group, gets all three first.
// The second group's 30 uids always fill the list to 16.
TEST(PeerPickTest, ListsTheFirstGroupFirstAndNeverTheAsker) {
  std::mt19937 engine(7);
  const Random random = [&] { return static_cast<std::uint32_t>(engine()); };
  UidPool complete, others;
  for (std::int32_t uid = 1; uid <= 3; ++uid) complete.Add(uid);
  for (std::int32_t uid = 10; uid < 40; ++uid) others.Add(uid);
  const PickGroup groups[] = {complete.AsGroup(), others.AsGroup()};
  for (std::int32_t asker : {2, 10, 99}) {
    SCOPED_TRACE(asker);
    const std::vector<std::int32_t> got = PickPeerUids(groups, asker, 16, random);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(std::count(got.begin(), got.end(), asker), 0);
    const std::size_t firsts = asker == 2 ? 2 : 3;
    for (std::size_t i = 0; i < firsts; ++i) EXPECT_LE(got[i], 3) << i;
    for (std::size_t i = firsts; i < got.size(); ++i) EXPECT_GE(got[i], 10) << i;
    EXPECT_EQ(std::set<std::int32_t>(got.begin(), got.end()).size(), got.size());
  }
}

// Removing every third uid from 0 to 99 takes out 34 (0, 3, ..., 99), which leaves 66. A second
// Add of 5 and a second Remove of 0 both return false. Consistent() is checked after the removals.
TEST(PeerPickTest, APoolKeepsEveryUidAtItsPositionThroughRemovals) {
  UidPool pool;
  for (std::int32_t uid = 0; uid < 100; ++uid) EXPECT_TRUE(pool.Add(uid));
  EXPECT_FALSE(pool.Add(5));
  for (std::int32_t uid = 0; uid < 100; uid += 3) EXPECT_TRUE(pool.Remove(uid));
  EXPECT_FALSE(pool.Remove(0));
  EXPECT_TRUE(pool.Consistent());
  EXPECT_EQ(pool.size(), 66u);
  EXPECT_FALSE(pool.Contains(3));
  EXPECT_TRUE(pool.Contains(4));
}

}  // namespace
}  // namespace zelt::peer_pick
