// The block scheduler against an in-memory store: block states and the
// peers' bitmaps written one character per block ("F" Free, "A" Allocated,
// "V" Verified; "1" the peer has the block).
#include "downloader/net/block_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/downloader/net/memory_block_store.h"

namespace zelt {
namespace {

constexpr std::uint32_t kBlock = 16;

std::uint32_t TestSeed() {
  static const std::uint32_t seed = std::random_device{}();
  return seed;
}

// A task of one file of the given blocks. Unless fresh, the download is
// under way: the task has a second file, complete, so that the start's
// one-block CDN runs are over (a fresh task has no complete block).
struct World {
  test::MemoryBlockStore store;
  std::uint32_t file = 0;
  BlockScheduler sched;
  explicit World(std::size_t blocks, std::uint32_t seed = TestSeed(), const std::string& states = "",
                 std::uint32_t begin = 0, bool fresh = false)
      : file(AddFile(store, blocks, states, begin, fresh)), sched(store, seed) {}
  static std::uint32_t AddFile(test::MemoryBlockStore& s, std::size_t blocks, const std::string& states,
                               std::uint32_t begin, bool fresh) {
    const std::uint32_t id = s.AddFile("f.bin", std::string(blocks * kBlock, 'x'), kBlock);
    if (!states.empty()) s.SetStates(id, states);
    s.SetCursor(id, begin);
    if (!fresh) {
      const std::uint32_t done = s.AddFile("done.bin", std::string(kStartBlocks * kBlock, 'y'), kBlock);
      s.SetStates(done, std::string(kStartBlocks, 'V'));
    }
    return id;
  }
  // A peer that announced the blocks marked "1".
  SourceId Peer(const std::string& has) {
    const SourceId p = sched.NewSource();
    for (std::uint32_t i = 0; i < has.size(); ++i) {
      if (has[i] == '1') sched.PeerHas(p, file, i);
    }
    return p;
  }
  // The same, from a peer that has delivered blocks before.
  SourceId ProvenPeer(const std::string& has) {
    const SourceId p = sched.NewSource();
    sched.PeerDelivered(p);
    for (std::uint32_t i = 0; i < has.size(); ++i) {
      if (has[i] == '1') sched.PeerHas(p, file, i);
    }
    return p;
  }
  std::string Counts() {
    std::string s;
    for (std::uint32_t i = 0; i < store.States(file).size(); ++i) s += std::to_string(sched.Availability(file, i));
    return s;
  }
  std::string LiveCounts() {
    std::string s;
    for (std::uint32_t i = 0; i < store.States(file).size(); ++i)
      s += std::to_string(sched.LiveAvailability(file, i));
    return s;
  }
};

std::string RunText(const BlockScheduler::Run& r) {
  if (r.blocks.empty()) return "none";
  return std::to_string(r.blocks.front().index) + "-" + std::to_string(r.blocks.back().index);
}

TEST(BlockScheduler, AvailabilityFollowsBitmapsBroadcastsAndDroppedLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> bitmaps;
    std::vector<std::pair<std::size_t, std::uint32_t>> broadcasts;  // (peer, block)
    std::vector<std::size_t> dropped;
    std::vector<std::pair<std::size_t, std::uint32_t>> lacking;  // answered FAIL
    const char* counts;
  };
  const Case cases[] = {
      {"bitmaps", {"1100", "0110"}, {}, {}, {}, "1210"},
      {"broadcast adds", {"1100", "0110"}, {{0, 3}, {1, 3}}, {}, {}, "1212"},
      {"repeated news counts once", {"1100", "1100"}, {{0, 0}, {0, 1}, {1, 0}}, {}, {}, "2200"},
      {"dropped link leaves", {"1100", "0111"}, {{0, 3}}, {0}, {}, "0111"},
      {"all dropped", {"1111", "1111"}, {}, {0, 1}, {}, "0000"},
      {"FAIL takes the bit back", {"1111", "0001"}, {}, {}, {{0, 3}, {1, 3}, {1, 2}}, "1110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(4);
    std::vector<SourceId> peers;
    for (const std::string& b : c.bitmaps) peers.push_back(w.Peer(b));
    for (auto [p, i] : c.broadcasts) w.sched.PeerHas(peers[p], w.file, i);
    for (auto [p, i] : c.lacking) w.sched.PeerLacks(peers[p], w.file, i);
    for (std::size_t p : c.dropped) w.sched.ForgetPeer(peers[p]);
    EXPECT_EQ(w.Counts(), c.counts);
    w.sched.CheckInvariant();
  }
}

// A silent peer's blocks leave the live counts and come back with its next
// delivered block; what it announces meanwhile is counted the same way.
TEST(BlockScheduler, SilentPeersLeaveTheLiveCountsUntilTheyDeliver) {
  struct Step {
    const char* name;
    std::function<void(World&, const std::vector<SourceId>&)> act;
    const char* counts;
    const char* live;
  };
  const Step steps[] = {
      {"bitmaps", [](World&, const std::vector<SourceId>&) {}, "1210", "1210"},
      {"first peer silent", [](World& w, const std::vector<SourceId>& p) { w.sched.PeerSilent(p[0]); }, "1210",
       "0110"},
      {"silent twice changes nothing", [](World& w, const std::vector<SourceId>& p) { w.sched.PeerSilent(p[0]); },
       "1210", "0110"},
      {"a silent peer's broadcast", [](World& w, const std::vector<SourceId>& p) { w.sched.PeerHas(p[0], w.file, 3); },
       "1211", "0110"},
      {"it delivers", [](World& w, const std::vector<SourceId>& p) { w.sched.PeerDelivered(p[0]); }, "1211", "1211"},
      {"the other goes silent and drops",
       [](World& w, const std::vector<SourceId>& p) {
         w.sched.PeerSilent(p[1]);
         w.sched.ForgetPeer(p[1]);
       },
       "1101", "1101"},
      {"a silent peer drops",
       [](World& w, const std::vector<SourceId>& p) {
         w.sched.PeerSilent(p[0]);
         w.sched.ForgetPeer(p[0]);
       },
       "0000", "0000"},
  };
  World w(4);
  const std::vector<SourceId> peers = {w.Peer("1100"), w.Peer("0110")};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(w, peers);
    EXPECT_EQ(w.Counts(), step.counts);
    EXPECT_EQ(w.LiveCounts(), step.live);
    w.sched.CheckInvariant();
  }
  EXPECT_FALSE(w.sched.IsSilent(peers[0]));  // gone, and forgotten
}

TEST(BlockScheduler, AFloodOfAnnouncementsStaysOneBitPerBlock) {
  World w(64);
  const SourceId p = w.Peer(std::string(64, '1'));
  std::size_t news = 0;
  for (int round = 0; round < 10000; ++round) news += w.sched.PeerHas(p, w.file, round % 64) ? 1 : 0;
  // Blocks past the file and unknown files are refused, not recorded.
  EXPECT_FALSE(w.sched.PeerHas(p, w.file, 64));
  EXPECT_FALSE(w.sched.PeerHas(p, w.file + 7, 0));
  EXPECT_EQ(news, 0u);
  EXPECT_EQ(w.Counts(), std::string(64, '1'));
  w.sched.CheckInvariant();
}

TEST(BlockScheduler, PeersTakeTheRarestBlockTheyHaveRandomAmongEquals) {
  std::printf("seed %u\n", TestSeed());
  struct Case {
    const char* name;
    const char* states;
    std::vector<std::string> others;  // the other peers' bitmaps
    const char* asker;
    std::set<std::uint32_t> allowed;
  };
  const Case cases[] = {
      {"rarest", "FFFF", {"1100", "1000"}, "1111", {2, 3}},
      {"only what the peer has", "FFFF", {"1111"}, "0010", {2}},
      {"complete blocks skipped", "VFFF", {"0001", "0100"}, "1111", {2}},
      {"nothing it has is needed", "FFVV", {}, "0011", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::uint32_t> seen;
    for (std::uint32_t seed = TestSeed(), k = 0; k < 40; ++k, ++seed) {
      World w(4, seed, c.states);
      for (const std::string& o : c.others) w.Peer(o);
      const SourceId asker = w.Peer(c.asker);
      auto b = w.sched.PickForPeer(asker, true);
      if (c.allowed.empty()) {
        EXPECT_FALSE(b.has_value()) << "seed " << seed;
        continue;
      }
      ASSERT_TRUE(b.has_value()) << "seed " << seed;
      EXPECT_TRUE(c.allowed.count(b->index)) << "block " << b->index << " seed " << seed;
      EXPECT_TRUE(w.sched.Holds(asker, w.file, b->index));
      EXPECT_EQ(w.store.States(w.file)[b->index], 'A');
      seen.insert(b->index);
    }
    // Among equals every one gets its turn.
    EXPECT_EQ(seen, c.allowed);
  }
}

TEST(BlockScheduler, TheSameSeedPicksTheSameBlocks) {
  auto picks = [](std::uint32_t seed) {
    World w(32, seed);
    const SourceId p = w.Peer(std::string(32, '1'));
    std::vector<std::uint32_t> out;
    while (auto b = w.sched.PickForPeer(p, true)) {
      out.push_back(b->index);
      if (out.size() == 8) break;
    }
    return out;
  };
  EXPECT_EQ(picks(TestSeed()), picks(TestSeed())) << "seed " << TestSeed();
}

// Until a live peer announces a block a run walks forward from the HTTP
// begin block; then it starts at a random block that no live peer has, one that does not
// follow a block the swarm has when there is one ("a|b": each of the runs
// comes up over the seeds, and nothing else).
TEST(BlockScheduler, HttpRunsGoWhereNoPeerHasTheBlocks) {
  std::printf("seed %u\n", TestSeed());
  struct Case {
    const char* name;
    const char* states;
    std::uint32_t begin;
    std::vector<std::string> peers;
    std::size_t max;
    const char* runs;
    std::string silent = "";  // '1': that peer's answers stopped coming
  };
  const Case cases[] = {
      {"no peers: from the begin block", "FFFFFFFF", 0, {}, 10, "0-7"},
      {"bounded", "FFFFFFFF", 0, {}, 3, "0-2"},
      {"from the HTTP begin block", "FFFFFFFF", 5, {}, 10, "5-7"},
      {"stops at a complete block", "FFVFFFFF", 0, {}, 10, "0-1"},
      {"never wraps into block 0", "FFFFFFVV", 6, {}, 10, "0-5"},
      {"skips what peers have, not right after it", "FFFFFFFF", 0, {"11110000"}, 10, "5-7|6-7|7-7"},
      {"stops at a block a peer has", "FFFFFFFF", 0, {"00100000"}, 10, "0-1|1-1|4-7|5-7|6-7|7-7"},
      {"right after the swarm's blocks when nothing else is left", "FFFFFFFF", 0, {"11011011"}, 10, "2-2|5-5"},
      {"bounded from a random start", "FFFFFFFF", 0, {"10000000"}, 2, "2-3|3-4|4-5|5-6|6-7|7-7"},
      {"all in the swarm: one of the rarest", "FFFFFFFF", 0, {"11111111", "11110011"}, 10, "4-4"},
      {"a silent peer keeps no block from the CDN", "FFFFFFFF", 3, {"11111111"}, 10, "3-7", "1"},
      {"only the live peer's blocks are skipped", "FFFFFFFF", 0, {"11110000", "00001111"}, 10, "5-7|6-7|7-7",
       "01"},
      {"the rarest counts live peers only", "FFFFFFFF", 0, {"11111111", "11110011", "00001100"}, 10, "4-4",
       "001"},
      {"nothing Free, nobody holds: none", "VVVVVVVV", 0, {}, 10, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> allowed, seen;
    for (std::string rest = c.runs;;) {
      const std::size_t bar = rest.find('|');
      allowed.insert(rest.substr(0, bar));
      if (bar == std::string::npos) break;
      rest = rest.substr(bar + 1);
    }
    for (std::uint32_t seed = TestSeed(), k = 0; k < 200; ++k, ++seed) {
      World w(8, seed, c.states, c.begin);
      for (std::size_t p = 0; p < c.peers.size(); ++p) {
        const SourceId peer = w.Peer(c.peers[p]);
        if (p < c.silent.size() && c.silent[p] == '1') w.sched.PeerSilent(peer);
      }
      const SourceId run = w.sched.NewSource();
      const BlockScheduler::Run r = w.sched.PickHttpRun(run, 0, true, c.max);
      EXPECT_TRUE(allowed.count(RunText(r))) << RunText(r) << " seed " << seed;
      seen.insert(RunText(r));
      EXPECT_FALSE(r.end_game);
      for (const HttpBlockRef& b : r.blocks) EXPECT_TRUE(w.sched.Holds(run, w.file, b.index));
      w.sched.CheckInvariant();
    }
    EXPECT_EQ(seen, allowed);
  }
}

// While live peers are around, a player keeps one CDN run going over the
// blocks the swarm lacks: its share of the CDN's egress is the same however
// many runs split it, and each run would bring its blocks later.
TEST(BlockScheduler, WithLivePeersOneCdnRunAtATime) {
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    std::string silent;  // '1': that peer's answers stopped coming
    std::size_t runs;    // runs granted one after the other
  };
  const Case cases[] = {
      {"two lacking, three peers", {"11111100", "11111100", "11111100"}, "", 1},
      {"four lacking, one peer", {"11110000"}, "", 1},
      {"seven lacking, one peer", {"10000000"}, "", 1},
      {"the only peer is silent: every run", {"10000000"}, "1", 8},
      {"no peer has anything: every run", {}, "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(8, TestSeed(), "FFFFFFFF", 0);
    for (std::size_t p = 0; p < c.peers.size(); ++p) {
      const SourceId peer = w.ProvenPeer(c.peers[p]);
      if (p < c.silent.size() && c.silent[p] == '1') w.sched.PeerSilent(peer);
    }
    std::vector<SourceId> runs;
    for (int k = 0; k < 8; ++k) {
      const SourceId run = w.sched.NewSource();
      if (w.sched.PickHttpRun(run, 0, true, 1).blocks.empty()) break;
      runs.push_back(run);
    }
    EXPECT_EQ(runs.size(), c.runs);
    // A run ends: another may start.
    w.sched.ReleaseAll(runs.front());
    EXPECT_FALSE(w.sched.PickHttpRun(w.sched.NewSource(), 0, true, 1).blocks.empty());
    w.sched.CheckInvariant();
  }
}

// At the start nobody has anything: until its first blocks are complete a
// player fetches one block at a time from the CDN, so that blocks reach
// the swarm early; then (alone) it runs in parallel again. A live peer's
// announcement ends the start: the rules for a swarm apply.
TEST(BlockScheduler, AtTheStartOneBlockAtATimeFromTheCdn) {
  struct Step {
    const char* name;
    std::function<void(World&)> act;
    std::vector<std::string> runs;  // the runs granted one after the other, until "none"
  };
  const auto complete = [](World& w, std::uint32_t index) {
    std::string states = w.store.States(w.file);
    states[index] = 'V';
    w.store.SetStates(w.file, states);
  };
  World w(16, TestSeed(), "", 4, /*fresh=*/true);
  std::vector<SourceId> going;
  const Step steps[] = {
      {"fresh: one block, one run", [](World&) {}, {"4-4"}},
      {"it ends with its block complete: the next one",
       [&](World& x) {
         x.sched.ReleaseAll(going.front());
         complete(x, 4);
       },
       {"5-5"}},
      {"the start's blocks are complete: runs in parallel",
       [&](World& x) {
         x.sched.ReleaseAll(going.front());
         complete(x, 5);
       },
       {"6-15", "0-3"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(w);
    going.clear();
    for (const std::string& want : step.runs) {
      const SourceId run = w.sched.NewSource();
      const BlockScheduler::Run r = w.sched.PickHttpRun(run, 0, true, 10);
      EXPECT_EQ(RunText(r), want);
      if (!r.blocks.empty()) going.push_back(run);
    }
    w.sched.CheckInvariant();
  }
  // A second run at the start is refused while the first goes.
  World f(16, TestSeed(), "", 0, /*fresh=*/true);
  EXPECT_EQ(RunText(f.sched.PickHttpRun(f.sched.NewSource(), 0, true, 10)), "0-0");
  EXPECT_EQ(RunText(f.sched.PickHttpRun(f.sched.NewSource(), 0, true, 10)), "none");
  // A live peer announces a block: the swarm's rules, a run away from it.
  f.sched.PeerHas(f.sched.NewSource(), f.file, 8);
  const BlockScheduler::Run r = f.sched.PickHttpRun(f.sched.NewSource(), 0, true, 10);
  EXPECT_EQ(RunText(r), "none") << "one run already goes while live peers are around";
  f.sched.CheckInvariant();
  World g(16, TestSeed(), "", 0, /*fresh=*/true);
  g.sched.PeerHas(g.sched.NewSource(), g.file, 0);
  const BlockScheduler::Run swarm = g.sched.PickHttpRun(g.sched.NewSource(), 0, true, 10);
  ASSERT_FALSE(swarm.blocks.empty());
  EXPECT_NE(swarm.blocks.front().index, 1u) << "a run does not start right after the swarm's block";
  // Not one block: a whole run, up to the file's end.
  EXPECT_EQ(swarm.blocks.back().index, std::min<std::uint32_t>(swarm.blocks.front().index + 9, 15));
  g.sched.CheckInvariant();
}

// A live peer announces a block of a CDN run that the run's request has not
// reached: the run gives back that block and the rest after it, and its
// request ends there. Blocks whose bytes are coming stay with it.
TEST(BlockScheduler, AnAnnouncementCutsACdnRunAheadOfItsRequest) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> reached;
    bool silent;
    std::uint32_t announced;
    const char* states;
    bool delivered = true;  // the peer has delivered blocks before
  };
  const Case cases[] = {
      {"ahead of the request: the rest goes back", 1, false, 5, "AAAAAFFF"},
      {"before any byte came: all of it", std::nullopt, false, 0, "FFFFFFFF"},
      {"the block whose bytes are coming stays", 5, false, 5, "AAAAAAAA"},
      {"behind the request: nothing happens", 5, false, 2, "AAAAAAAA"},
      {"a silent peer cuts nothing", 1, true, 5, "AAAAAAAA"},
      {"a peer not asked yet cuts too", 1, false, 5, "AAAAAFFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(8);
    const SourceId peer = c.delivered ? w.ProvenPeer("") : w.Peer("");
    const SourceId run = w.sched.NewSource();
    ASSERT_EQ(RunText(w.sched.PickHttpRun(run, 0, true, 10)), "0-7");
    if (c.reached) {
      for (std::uint32_t i = 0; i <= *c.reached; ++i) EXPECT_TRUE(w.sched.HttpRunReaches(run, w.file, i));
    }
    if (c.silent) w.sched.PeerSilent(peer);
    w.sched.PeerHas(peer, w.file, c.announced);
    EXPECT_EQ(w.store.States(w.file), c.states);
    const bool kept = c.states[c.announced] == 'A';
    EXPECT_EQ(w.sched.HttpRunReaches(run, w.file, c.announced), kept);
    w.sched.CheckInvariant();
    // What went back goes to the peer that has it.
    if (!kept) {
      auto b = w.sched.PickForPeer(peer, true);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->index, c.announced);
    }
  }
  // An end-game copy is not cut: other holders fetch the block too.
  World e(2);
  const SourceId a = e.Peer("01");
  ASSERT_TRUE(e.sched.PickForPeer(a, true));
  const SourceId run = e.sched.NewSource();
  ASSERT_EQ(RunText(e.sched.PickHttpRun(run, 0, true, 10)), "0-0");
  e.sched.PeerSilent(a);
  const SourceId copy = e.sched.NewSource();
  ASSERT_EQ(RunText(e.sched.PickHttpRun(copy, 0, true, 10)), "1-1");
  e.ProvenPeer("11");
  EXPECT_TRUE(e.sched.Holds(copy, e.file, 1));
  EXPECT_FALSE(e.sched.Holds(run, e.file, 0));  // a live peer announced the run's only block
  EXPECT_TRUE(e.sched.Holds(a, e.file, 1));
  e.sched.CheckInvariant();
}

TEST(BlockScheduler, EndGameDuplicatesOnlyTheLastBlocksAndTakeBackIsPerHolder) {
  World w(4, TestSeed(), "VVFF");
  const SourceId a = w.ProvenPeer("0011");
  const SourceId b = w.ProvenPeer("0011");
  const SourceId c = w.ProvenPeer("0011");
  const SourceId d = w.ProvenPeer("0011");
  // Two Free blocks: each goes to one peer; no copies while any is Free.
  auto first = w.sched.PickForPeer(a, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(w.sched.InEndGame());
  auto second = w.sched.PickForPeer(b, true);
  ASSERT_TRUE(second);
  EXPECT_NE(first->index, second->index);
  EXPECT_EQ(w.sched.Holders(w.file, first->index), 1u);
  // Nothing Free: the end game. Copies go to the block with the fewest holders.
  EXPECT_TRUE(w.sched.InEndGame());
  auto third = w.sched.PickForPeer(c, true);
  ASSERT_TRUE(third);
  // While the peers holding them answer, the CDN copies none of them.
  EXPECT_EQ(RunText(w.sched.PickHttpRun(w.sched.NewSource(), 0, true, 10)), "none");
  // Their answers stop: HTTP copies what they hold.
  w.sched.PeerSilent(a);
  w.sched.PeerSilent(b);
  w.sched.PeerSilent(c);
  const SourceId http = w.sched.NewSource();
  const BlockScheduler::Run run = w.sched.PickHttpRun(http, 0, true, 10);
  EXPECT_TRUE(run.end_game);
  EXPECT_EQ(RunText(run), "2-3");
  // A second HTTP run copies nothing an HTTP run already asks for.
  EXPECT_EQ(RunText(w.sched.PickHttpRun(w.sched.NewSource(), 0, true, 10)), "none");
  // At most kMaxEndGameOwners copies of one block.
  auto fourth = w.sched.PickForPeer(d, true);
  ASSERT_TRUE(fourth);
  EXPECT_LE(w.sched.Holders(w.file, fourth->index), kMaxEndGameOwners);
  EXPECT_FALSE(w.sched.PickForPeer(d, true).has_value());  // d asks for no block twice
  w.sched.CheckInvariant();

  // Taking back: a source gives back only what it holds; the block stays
  // Allocated while any holder is left.
  const HttpBlockRef block_a = *first;
  w.sched.ReleaseAll(http);
  w.sched.ForgetPeer(b);
  w.sched.ForgetPeer(c);
  w.sched.ForgetPeer(d);
  w.sched.Release(b, block_a);  // b is gone and never held a's block
  EXPECT_TRUE(w.sched.Holds(a, w.file, block_a.index));
  EXPECT_EQ(w.store.States(w.file)[block_a.index], 'A');
  w.sched.Release(a, block_a);
  EXPECT_EQ(w.store.States(w.file), "VVFF");
  w.sched.CheckInvariant();
}

// In the end game a peer link leaves a block to the peer link that holds
// it until the last few blocks are left: a copy would take a peer's upload
// from a player that lacks the block. What a CDN run holds is copied.
TEST(BlockScheduler, EndGameCopiesLeavePeerLinksTheirBlocksUntilTheLastFew) {
  struct Case {
    const char* name;
    std::size_t blocks;  // all Free at first, then all held by the holder
    const char* holder;  // "peer", "silent peer" or "cdn"
    bool copy;
  };
  const Case cases[] = {
      {"many left, an answering peer holds them", kEndGameCopyAllBlocks + 4, "peer", false},
      {"one more than the last few", kEndGameCopyAllBlocks + 1, "peer", false},
      {"many left, a silent peer holds them", kEndGameCopyAllBlocks + 4, "silent peer", false},
      {"many left, a CDN run holds them", kEndGameCopyAllBlocks + 4, "cdn", true},
      {"the last few, an answering peer holds them", kEndGameCopyAllBlocks, "peer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.blocks);
    const std::string all(c.blocks, '1');
    const std::string holder = c.holder;
    if (holder == "cdn") {
      // A priority run: the peers' announcements below do not cut it.
      w.store.AddSegment({w.file, 0, static_cast<std::uint32_t>(c.blocks * kBlock), 1});
      ASSERT_EQ(w.sched.PickHttpRun(w.sched.NewSource(), 0, true, c.blocks).blocks.size(), c.blocks);
    } else {
      const SourceId p = w.ProvenPeer(all);
      while (w.sched.PickForPeer(p, true)) {
      }
      if (holder == "silent peer") w.sched.PeerSilent(p);
    }
    ASSERT_TRUE(w.sched.InEndGame());
    const SourceId asker = w.ProvenPeer(all);
    bool end_game = false;
    const std::optional<HttpBlockRef> b = w.sched.PickForPeer(asker, true, &end_game);
    EXPECT_EQ(b.has_value(), c.copy);
    if (b) {
      EXPECT_TRUE(end_game);
      EXPECT_EQ(w.sched.Holders(w.file, b->index), 2u);
    }
    w.sched.CheckInvariant();
  }
}

// Before the last few blocks a block is copied once at most: every copy
// takes a peer's upload from a player that lacks the block. In the last
// few, up to kMaxEndGameOwners fetch it.
TEST(BlockScheduler, EndGameCopiesABlockOnceUntilTheLastFew) {
  struct Case {
    const char* name;
    std::size_t blocks;  // all held by one CDN run
    std::size_t copies_each;
  };
  const Case cases[] = {
      {"many left", kEndGameCopyAllBlocks + 4, kEndGameEarlyHolders - 1},
      {"one more than the last few", kEndGameCopyAllBlocks + 1, kEndGameEarlyHolders - 1},
      {"the last few", kEndGameCopyAllBlocks, kMaxEndGameOwners - 1},
      {"the last block", 1, kMaxEndGameOwners - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.blocks);
    const std::string all(c.blocks, '1');
    // A priority run: the peers' announcements below do not cut it.
    w.store.AddSegment({w.file, 0, static_cast<std::uint32_t>(c.blocks * kBlock), 1});
    ASSERT_EQ(w.sched.PickHttpRun(w.sched.NewSource(), 0, true, c.blocks).blocks.size(), c.blocks);
    ASSERT_TRUE(w.sched.InEndGame());
    std::vector<SourceId> askers;
    for (std::size_t k = 0; k < 8; ++k) askers.push_back(w.ProvenPeer(all));
    std::size_t copies = 0;
    for (int round = 0; round < 4; ++round) {
      for (SourceId a : askers) {
        while (w.sched.PickForPeer(a, true)) ++copies;
      }
    }
    EXPECT_EQ(copies, c.blocks * c.copies_each);
    for (std::uint32_t i = 0; i < c.blocks; ++i) EXPECT_EQ(w.sched.Holders(w.file, i), 1 + c.copies_each) << i;
    w.sched.CheckInvariant();
  }
}

// The CDN copies what silent peers hold only for the last few blocks:
// before, a late answer says more about a swarm sharing the peer's upload
// than about the peer, and the CDN, shared by the swarm too, would be later.
TEST(BlockScheduler, HttpCopiesSilentPeersBlocksOnlyInTheLastFew) {
  struct Case {
    const char* name;
    std::size_t left;  // blocks not complete, all held by one silent peer
    bool copy;
  };
  const Case cases[] = {
      {"many left", kEndGameCopyAllBlocks + 4, false},
      {"one more than the last few", kEndGameCopyAllBlocks + 1, false},
      {"the last few", kEndGameCopyAllBlocks, true},
      {"the last block", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t blocks = c.left + 3;
    World w(blocks, TestSeed(), std::string(3, 'V') + std::string(c.left, 'F'));
    const SourceId p = w.ProvenPeer(std::string(blocks, '1'));
    std::size_t held = 0;
    while (w.sched.PickForPeer(p, true)) ++held;
    ASSERT_EQ(held, c.left);
    ASSERT_TRUE(w.sched.InEndGame());
    w.sched.PeerSilent(p);
    const BlockScheduler::Run run = w.sched.PickHttpRun(w.sched.NewSource(), 0, true, 10);
    EXPECT_EQ(!run.blocks.empty(), c.copy);
    EXPECT_EQ(run.end_game, c.copy);
    w.sched.CheckInvariant();
  }
}

// In the end game too, the draw that spreads a link's asks over more
// peers than the budget comes only when there is a copy to take: a link
// with none hears a no that asking again does not turn, one with a copy
// hears a no by chance or gets it.
TEST(BlockScheduler, InTheEndGameOnlyALinkWithACopyToTakeIsDrawn) {
  std::printf("seed %u\n", TestSeed());
  struct Case {
    const char* name;
    std::size_t blocks;  // all held by one answering peer
    bool copy;
  };
  const Case cases[] = {
      {"more than the last few: nothing to copy", kEndGameCopyAllBlocks + 2, false},
      {"the last few: a copy to take", kEndGameCopyAllBlocks, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.blocks);
    const std::string all(c.blocks, '1');
    const SourceId holder = w.ProvenPeer(all);
    while (w.sched.PickForPeer(holder, true)) {
    }
    ASSERT_TRUE(w.sched.InEndGame());
    for (std::size_t k = 0; k < kPeerRequestBudget + 2; ++k) w.ProvenPeer(all);
    const SourceId asker = w.ProvenPeer(all);
    std::size_t given = 0, by_draw = 0, for_want = 0;
    for (int k = 0; k < 2000; ++k) {
      bool end_game = false, by_chance = false;
      if (const std::optional<HttpBlockRef> b = w.sched.PickForPeer(asker, true, &end_game, &by_chance)) {
        EXPECT_TRUE(end_game);
        w.sched.Release(asker, *b);
        ++given;
      } else {
        (by_chance ? by_draw : for_want) += 1;
      }
    }
    if (c.copy) {
      EXPECT_GT(given, 0u);
      EXPECT_GT(by_draw, 0u);
      EXPECT_EQ(for_want, 0u);
    } else {
      EXPECT_EQ(given, 0u);
      EXPECT_EQ(by_draw, 0u);
      EXPECT_EQ(for_want, 2000u);
    }
    w.sched.CheckInvariant();
  }
}

// While few of a player's links have peers that announced blocks, the
// request budget is that share of the whole (at least one block): the few
// holders of a flash crowd's first blocks are asked by every player, and
// deep queues there would keep the requests long after the rest of the
// swarm got blocks. A scheduler never told its links keeps the whole.
TEST(BlockScheduler, RequestBudgetFollowsTheShareOfLinksWithBlocks) {
  std::printf("seed %u\n", TestSeed());
  struct Case {
    const char* name;
    std::size_t links;  // told; 0: never told
    std::size_t peers;  // that announced blocks
    std::size_t budget;
    std::size_t held;  // by all links once filled (each within its share)
  };
  const std::size_t b = kPeerRequestBudget;
  const Case cases[] = {
      {"never told", 0, 3, b, b},
      {"every link's peer announced", 8, 8, b, 8 * std::max<std::size_t>(1, b / 8)},
      {"one of a hundred", 100, 1, 1, 1},
      {"a quarter of a hundred", 100, 25, b / 4, b / 4},
      {"half of eight", 8, 4, b / 2, 4 * std::max<std::size_t>(1, b / 2 / 4)},
      {"told fewer links than peers announced", 5, 10, b, 10 * std::max<std::size_t>(1, b / 10)},
      {"none announced yet", 100, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 4 * kPeerRequestBudget;
    World w(n);
    if (c.links != 0) w.sched.SetPeerLinks(c.links);
    std::vector<SourceId> peers;
    for (std::size_t k = 0; k < c.peers; ++k) peers.push_back(w.ProvenPeer(std::string(n, '1')));
    EXPECT_EQ(w.sched.RequestBudget(), c.budget);
    // The links asked again and again (a no by chance included) hold no
    // more than the budget, and fill it as far as their shares go.
    for (int round = 0; round < 2000; ++round) {
      for (SourceId p : peers) w.sched.PickForPeer(p, true);
    }
    std::size_t held = 0;
    for (std::uint32_t i = 0; i < n; ++i) held += w.sched.Holders(w.file, i);
    EXPECT_EQ(held, c.held);
    w.sched.CheckInvariant();
  }
}

// A player's requests to peers are spread over them: each link holds at
// most kPeerRequestBudget over the peers that announced blocks (at least
// one), all together at most kPeerRequestBudget, so that no block waits
// deep in one peer's queue.
TEST(BlockScheduler, RequestsToPeersAreSpreadOverThem) {
  std::printf("seed %u\n", TestSeed());
  struct Case {
    const char* name;
    std::size_t peers;
    std::size_t per_link;
  };
  const Case cases[] = {
      {"one peer: the whole budget", 1, kPeerRequestBudget},
      {"four peers: a quarter each", 4, kPeerRequestBudget / 4},
      {"more peers than the budget: one each", kPeerRequestBudget + 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(4 * kPeerRequestBudget);
    std::vector<SourceId> peers;
    for (std::size_t k = 0; k < c.peers; ++k) peers.push_back(w.ProvenPeer(std::string(4 * kPeerRequestBudget, '1')));
    // With more peers than the budget a link's ask may be turned down by
    // chance: it asks again, as on every tick.
    std::size_t got = 0;
    for (int k = 0; k < 10000; ++k) got += w.sched.PickForPeer(peers.front(), true) ? 1 : 0;
    EXPECT_EQ(got, c.per_link);
    w.sched.CheckInvariant();
  }
  // Many peers asked in the same order again and again: never more than
  // the budget at once, and the last in the order gets its turns too.
  {
    const std::size_t n = 4 * kPeerRequestBudget;
    World w(n);
    std::vector<SourceId> peers;
    for (std::size_t k = 0; k < n; ++k) peers.push_back(w.ProvenPeer(std::string(n, '1')));
    std::vector<std::size_t> turns(n, 0);
    for (int round = 0; round < 400; ++round) {
      for (std::size_t k = 0; k < n; ++k) turns[k] += w.sched.PickForPeer(peers[k], true) ? 1 : 0;
      std::size_t held = 0;
      for (std::uint32_t i = 0; i < n; ++i) held += w.sched.Holders(w.file, i);
      EXPECT_LE(held, kPeerRequestBudget) << "round " << round;
      for (SourceId p : peers) w.sched.ReleaseAll(p);
    }
    EXPECT_GT(turns.back(), 0u);
    EXPECT_LT(turns.front(), 400u);
    w.sched.CheckInvariant();
  }
  // A no from the draw says so; a no for want of room or of blocks does not.
  {
    const std::size_t n = kPeerRequestBudget + 3;
    World w(n, TestSeed(), std::string(n - 1, 'F') + "V");
    std::vector<SourceId> peers;
    for (std::size_t k = 0; k + 1 < n; ++k) peers.push_back(w.ProvenPeer(std::string(n - 1, '1') + "0"));
    // Its only block is complete already.
    const SourceId lacking = w.ProvenPeer(std::string(n - 1, '0') + "1");
    // The draw says yes with chance 1/n, so the very first ask may win:
    // then the block goes back and the asking starts over, until a no from
    // the draw has been seen before the yes.
    std::size_t drawn_no = 0, given = 0;
    for (int attempt = 0; attempt < 50 && drawn_no == 0; ++attempt) {
      if (given > 0) w.sched.ReleaseAll(peers.front());
      given = 0;
      for (int k = 0; k < 2000 && given == 0; ++k) {
        bool by_chance = false;
        given += w.sched.PickForPeer(peers.front(), true, nullptr, &by_chance) ? 1 : 0;
        EXPECT_EQ(by_chance, given == 0) << "ask " << k;
        drawn_no += by_chance;
      }
      ASSERT_EQ(given, 1u);
    }
    EXPECT_GT(drawn_no, 0u);
    // It holds its one block: the next no is for want of room.
    bool by_chance = true;
    EXPECT_FALSE(w.sched.PickForPeer(peers.front(), true, nullptr, &by_chance).has_value());
    EXPECT_FALSE(by_chance);
    // Nothing to take: the draw is not made, and every no is one that
    // asking again does not turn (a caller that asks again on a no by
    // chance would otherwise ask such a link on every tick, for good).
    std::size_t by_draw = 0, for_want = 0;
    for (int k = 0; k < 2000; ++k) {
      EXPECT_FALSE(w.sched.PickForPeer(lacking, true, nullptr, &by_chance).has_value());
      (by_chance ? by_draw : for_want) += 1;
    }
    EXPECT_EQ(by_draw, 0u);
    EXPECT_EQ(for_want, 2000u);
    w.sched.CheckInvariant();
  }
  // Room comes back with each block given back.
  World w(8);
  const SourceId a = w.ProvenPeer("11111111");
  std::vector<HttpBlockRef> got;
  for (std::size_t k = 1; k < kPeerRequestBudget; ++k) w.ProvenPeer("11111111");
  while (auto b = w.sched.PickForPeer(a, true)) got.push_back(*b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(w.sched.PickForPeer(a, true).has_value());
  w.sched.Release(a, got.front());
  EXPECT_TRUE(w.sched.PickForPeer(a, true).has_value());
  w.sched.CheckInvariant();
}

// A peer is silent from its first ask until its first block, and only
// then: once it has delivered, asking it again leaves what it announces
// counted as live (the CDN and the end game keep away from those blocks).
TEST(BlockScheduler, APeerThatDeliveredStaysLiveWhenAskedAgain) {
  World w(4);
  const SourceId p = w.Peer("1111");
  auto first = w.sched.PickForPeer(p, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(w.sched.IsSilent(p));
  EXPECT_EQ(w.sched.LiveAvailability(w.file, 3), 0u);
  w.sched.PeerDelivered(p);
  w.sched.Release(p, *first);
  EXPECT_FALSE(w.sched.IsSilent(p));
  for (int ask = 0; ask < 2; ++ask) {
    auto again = w.sched.PickForPeer(p, true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(w.sched.IsSilent(p)) << "ask " << ask;
    EXPECT_EQ(w.sched.LiveAvailability(w.file, 3), 1u);
    w.sched.PeerDelivered(p);
    w.sched.Release(p, *again);
  }
  // Forgotten and met again under the same id, it starts over as a stranger.
  w.sched.ForgetPeer(p);
  w.sched.PeerHas(p, w.file, 0);
  ASSERT_TRUE(w.sched.PickForPeer(p, true));
  EXPECT_TRUE(w.sched.IsSilent(p));
  w.sched.CheckInvariant();
}

// The CDN takes a block that peers have only while no peer link fetches
// anything for us; the end game's HTTP copies go to blocks that silent
// peers alone hold.
TEST(BlockScheduler, TheCdnLeavesToDeliveringPeersWhatTheyHave) {
  World w(8);
  const SourceId p = w.ProvenPeer("11111111");
  auto b = w.sched.PickForPeer(p, true);
  ASSERT_TRUE(b);
  EXPECT_FALSE(w.sched.IsSilent(p));
  EXPECT_EQ(RunText(w.sched.PickHttpRun(w.sched.NewSource(), 0, true, 10)), "none");
  w.sched.Release(p, *b);
  const SourceId http = w.sched.NewSource();
  const BlockScheduler::Run one = w.sched.PickHttpRun(http, 0, true, 10);
  EXPECT_EQ(one.blocks.size(), 1u);
  w.sched.ReleaseAll(http);
  // Silent: its blocks go to the CDN in runs.
  w.sched.PeerSilent(p);
  const BlockScheduler::Run runs = w.sched.PickHttpRun(w.sched.NewSource(), 0, true, 10);
  ASSERT_FALSE(runs.blocks.empty());
  EXPECT_EQ(runs.blocks.back().index, 7u);
  w.sched.CheckInvariant();

  World e(4, TestSeed(), "VVFF");
  const SourceId live = e.ProvenPeer("0011");
  const SourceId silent = e.Peer("0011");
  auto held_live = e.sched.PickForPeer(live, true);
  auto held_silent = e.sched.PickForPeer(silent, true);
  ASSERT_TRUE(held_live && held_silent);
  e.sched.PeerSilent(silent);
  const BlockScheduler::Run copy = e.sched.PickHttpRun(e.sched.NewSource(), 0, true, 10);
  EXPECT_TRUE(copy.end_game);
  EXPECT_EQ(RunText(copy), std::to_string(held_silent->index) + "-" + std::to_string(held_silent->index));
  // It delivers again: nothing more for the CDN to copy.
  e.sched.PeerDelivered(silent);
  EXPECT_EQ(RunText(e.sched.PickHttpRun(e.sched.NewSource(), 0, true, 10)), "none");
  e.sched.CheckInvariant();

  // A peer asked before it ever delivered is silent until its first block:
  // one that claims everything keeps the CDN from nothing meanwhile.
  World f(8);
  const SourceId claims = f.Peer("11111111");
  EXPECT_FALSE(f.sched.IsSilent(claims));
  auto asked = f.sched.PickForPeer(claims, true);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(f.sched.IsSilent(claims));
  const BlockScheduler::Run cdn = f.sched.PickHttpRun(f.sched.NewSource(), 0, true, 10);
  // Not the one-block pick of a swarm that has everything: a peer link
  // holds a block, so that pick is off; this is a run of blocks it claims.
  EXPECT_FALSE(cdn.blocks.empty());
  f.sched.PeerDelivered(claims);
  EXPECT_FALSE(f.sched.IsSilent(claims));
  f.sched.CheckInvariant();
}

// In the end game a peer copies the far end of an HTTP run first: the run's
// request reaches those blocks last, and ends once the rest is complete.
TEST(BlockScheduler, PeersCopyTheFarEndOfAnHttpRunFirst) {
  World w(8);
  // A priority run: the peer's announcements do not cut it.
  w.store.AddSegment({w.file, 0, 8 * kBlock, 1});
  const SourceId http = w.sched.NewSource();
  EXPECT_EQ(RunText(w.sched.PickHttpRun(http, 0, true, 10)), "0-7");
  const SourceId peer = w.Peer("11111111");
  std::vector<std::uint32_t> copies;
  bool end_game = false;
  for (int k = 0; k < 3; ++k) {
    auto b = w.sched.PickForPeer(peer, true, &end_game);
    ASSERT_TRUE(b);
    EXPECT_TRUE(end_game);
    copies.push_back(b->index);
  }
  EXPECT_EQ(copies, (std::vector<std::uint32_t>{7, 6, 5}));
  w.sched.CheckInvariant();
}

TEST(BlockScheduler, TakingBlocksBackLeavesOtherHoldersAlone) {
  World w(8);
  const SourceId http = w.sched.NewSource();
  BlockScheduler::Run r = w.sched.PickHttpRun(http, 0, true, 10);
  EXPECT_EQ(RunText(r), "0-7");
  for (std::uint32_t i = 0; i <= 4; ++i) EXPECT_TRUE(w.sched.HttpRunReaches(http, w.file, i));
  // The peer announces block 5: the run keeps 0-4, the peer takes 5.
  const SourceId peer = w.ProvenPeer("00000100");
  r.blocks.resize(5);
  auto p = w.sched.PickForPeer(peer, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->index, 5u);
  EXPECT_EQ(w.store.States(w.file), "AAAAAAFF");
  // The peer link gives back a block of the HTTP run: nothing happens.
  w.sched.Release(peer, r.blocks.front());
  EXPECT_EQ(w.store.States(w.file), "AAAAAAFF");
  // The run's blocks come back; the peer's stays.
  w.sched.ReleaseAll(http);
  EXPECT_EQ(w.store.States(w.file), "FFFFFAFF");
  EXPECT_TRUE(w.sched.Holds(peer, w.file, 5));
  // A block that completed while held goes nowhere when given back.
  w.store.SetStates(w.file, "FFFFFVFF");
  w.sched.ForgetPeer(peer);
  EXPECT_EQ(w.store.States(w.file), "FFFFFVFF");
  EXPECT_FALSE(w.sched.PickForPeer(w.Peer("00000100"), true).has_value());
  w.sched.CheckInvariant();
}

// The blocks of all files lie one after the other in the scheduler's
// records: a rule that looks at "the block before" stays within its file,
// and a pick names the block of the right file.
TEST(BlockScheduler, FilesStayApartWhereTheRulesLookAtNeighbours) {
  std::printf("seed %u\n", TestSeed());
  struct Task {
    test::MemoryBlockStore store;
    std::uint32_t a = 0, b = 0;
    Task() {
      a = store.AddFile("a.bin", std::string(4 * kBlock, 'a'), kBlock);
      b = store.AddFile("b.bin", std::string(4 * kBlock, 'b'), kBlock);
      const std::uint32_t done = store.AddFile("done.bin", std::string(kStartBlocks * kBlock, 'y'), kBlock);
      store.SetStates(done, std::string(kStartBlocks, 'V'));
    }
  };
  // A live peer has all of a: b's first block does not follow a block the
  // swarm has (a's last is another file's), so it is a start like b's others.
  std::set<std::string> seen;
  for (std::uint32_t seed = TestSeed(), k = 0; k < 200; ++k, ++seed) {
    Task t;
    BlockScheduler sched(t.store, seed);
    const SourceId peer = sched.NewSource();
    sched.PeerDelivered(peer);
    for (std::uint32_t i = 0; i < 4; ++i) sched.PeerHas(peer, t.a, i);
    const BlockScheduler::Run r = sched.PickHttpRun(sched.NewSource(), 0, true, 10);
    ASSERT_FALSE(r.blocks.empty()) << "seed " << seed;
    EXPECT_EQ(r.blocks.front().file_id, t.b) << "seed " << seed;
    seen.insert(RunText(r));
    sched.CheckInvariant();
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0-3", "1-3", "2-3", "3-3"}));
  // The rarest block a peer has is the second file's first.
  Task t;
  BlockScheduler sched(t.store, TestSeed());
  const SourceId rich = sched.NewSource(), other = sched.NewSource();
  for (std::uint32_t i = 0; i < 4; ++i) {
    sched.PeerHas(rich, t.a, i);
    sched.PeerHas(rich, t.b, i);
    sched.PeerHas(other, t.a, i);
    if (i != 0) sched.PeerHas(other, t.b, i);
  }
  const std::optional<HttpBlockRef> pick = sched.PickForPeer(rich, true);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->file_id, t.b);
  EXPECT_EQ(pick->index, 0u);
  EXPECT_EQ(t.store.States(t.b), "AFFF");
  EXPECT_EQ(t.store.States(t.a), "FFFF");
  sched.CheckInvariant();
}

TEST(BlockScheduler, PrioritySegmentsComeFirstForBothKindsOfSource) {
  World w(10);
  // Blocks 4-5 at level 5, then 6-7 at level 3 (contiguous), then 1 at level 2.
  w.store.AddSegment({w.file, 4 * kBlock, 2 * kBlock, 5});
  w.store.AddSegment({w.file, 6 * kBlock + 3, kBlock, 3});
  w.store.AddSegment({w.file, 1 * kBlock, kBlock, 2});
  struct Case {
    const char* name;
    std::uint32_t min_level;
    bool allow_normal;
    const char* run;
    bool priority;
    std::uint32_t level;
  };
  const Case cases[] = {
      {"runs across contiguous segments", 0, true, "4-7", true, 5},
      {"then the next segment", 0, true, "1-1", true, 2},
      {"below the level: nothing when normal work is not allowed", 3, false, "none", false, 0},
      {"then normal work", 0, true, "0-0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockScheduler::Run r = w.sched.PickHttpRun(w.sched.NewSource(), c.min_level, c.allow_normal, 10);
    EXPECT_EQ(RunText(r), c.run);
    EXPECT_EQ(r.priority, c.priority);
    EXPECT_EQ(r.level, c.level);
  }
  // A peer that has a priority block gets it before its rarest one.
  World v(10);
  v.store.AddSegment({v.file, 8 * kBlock, kBlock, 1});
  v.Peer("0000000011");
  const SourceId asker = v.Peer("1000000011");
  auto b = v.sched.PickForPeer(asker, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index, 8u);
  // Without normal work allowed only priority blocks go out.
  EXPECT_FALSE(v.sched.PickForPeer(asker, false).has_value());
  b = v.sched.PickForPeer(asker, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index, 0u);  // the rarest
}

// HTTP threads and peer links pick and give back at once: outside the end
// game no block ever has two holders.
TEST(BlockScheduler, ConcurrentSourcesNeverShareABlockOutsideTheEndGame) {
  World w(4096);
  std::string all(4096, '1');
  std::vector<SourceId> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(w.Peer(all));
  std::atomic<int> shared{0};
  auto check = [&](std::uint32_t index) {
    if (w.sched.Holders(w.file, index) != 1) ++shared;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const SourceId http = w.sched.NewSource();
      for (int k = 0; k < 100; ++k) {
        const BlockScheduler::Run r = w.sched.PickHttpRun(http, 0, true, 4);
        for (const HttpBlockRef& b : r.blocks) check(b.index);
        if (auto p = w.sched.PickForPeer(peers[t], true)) check(p->index);
        if (k % 2 == 0) w.sched.ReleaseAll(http);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(w.sched.InEndGame());
  EXPECT_EQ(shared.load(), 0);
  w.sched.CheckInvariant();
}

}  // namespace
}  // namespace zelt
