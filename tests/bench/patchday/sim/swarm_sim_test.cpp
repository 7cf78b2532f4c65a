// The patch day simulation on swarms whose outcome is known.
#include "bench/patchday/sim/swarm_sim.h"

#include "downloader/net/block_scheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestra::patchday {
namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

// Players that all stay, start when told and are reachable unless told.
SimConfig Swarm(std::uint32_t players, std::uint64_t task_bytes, std::uint32_t block_bytes, double cdn_rate) {
  SimConfig c;
  c.players = players;
  c.task_bytes = task_bytes;
  c.block_bytes = block_bytes;
  c.cdn_bytes_per_s = cdn_rate;
  c.upload_bytes_per_s = 1 << 20;
  c.join_at.assign(players, 0.0);
  c.nat.assign(players, false);
  c.leave_after.assign(players, kNever);
  c.deadline_s = 600;
  return c;
}

TEST(SwarmSimTest, OnePlayerAloneFinishesWhenTheCdnHasSentTheTask) {
  struct Case {
    const char* name;
    std::uint64_t task_bytes;
    std::uint32_t block_bytes;
    double cdn_rate;
    double cdn_latency_s;
    std::uint32_t threads;
  } cases[] = {
      {"four blocks, one run", 1 << 20, 256 << 10, 2e6, 0.01, 4},
      {"three runs share the CDN", 25ull << 20, 1 << 20, 1e7, 0.05, 4},
      {"one thread, many runs", 25ull << 20, 1 << 20, 1e7, 0.05, 1},
      {"a short last block", 3 * (256 << 10) + 1000, 256 << 10, 1e6, 0.002, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c = Swarm(1, k.task_bytes, k.block_bytes, k.cdn_rate);
    c.cdn_latency_s = k.cdn_latency_s;
    c.http_threads = k.threads;
    c.http_begin = {0};  // from the first block
    const SimResult r = RunSwarm(c);
    ASSERT_TRUE(r.all_done());
    // A fresh download asks for its first blocks (kStartBlocks) one at a
    // time, each a request of its own; then runs of ten blocks follow, and
    // each run of one thread is a request of its own: one round trip each.
    const auto blocks = (k.task_bytes + k.block_bytes - 1) / k.block_bytes;
    static_assert(zelt::kFirstRunBlocks == 1, "the start's runs are single blocks");
    const auto runs = (blocks - zelt::kStartBlocks + 9) / 10;
    const double round_trips =
        static_cast<double>(zelt::kStartBlocks) + (k.threads == 1 ? static_cast<double>(runs) : 1.0);
    const double expected = round_trips * 2 * k.cdn_latency_s + static_cast<double>(k.task_bytes) / k.cdn_rate;
    EXPECT_NEAR(r.last(), expected, expected * 1e-9);
    EXPECT_EQ(r.cdn_bytes, k.task_bytes);
    EXPECT_EQ(r.peer_bytes, 0u);
    EXPECT_DOUBLE_EQ(TMin(c), static_cast<double>(k.task_bytes) / k.cdn_rate);
  }
}

// The CDN sends one block and nothing more: the other player can only get
// it from the first, when the two can connect.
TEST(SwarmSimTest, WhatTheCdnSentOnceReachesTheOtherPlayerThroughTheFirst) {
  struct Case {
    const char* name;
    double second_joins;
    bool first_nat, second_nat;
    bool second_completes;
  } cases[] = {
      {"both start together", 0, false, false, true},
      {"the second comes later", 2, false, false, true},
      {"the first behind NAT: it connects back after the hole punch", 0, true, false, true},
      {"the second behind NAT: it connects out", 0, false, true, true},
      {"both behind NAT: they never meet", 0, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c = Swarm(2, 256 << 10, 256 << 10, 1e6);
    c.cdn_max_bytes = 256 << 10;
    c.join_at = {0, k.second_joins};
    c.nat = {k.first_nat, k.second_nat};
    c.record_links = true;
    c.deadline_s = 60;
    const SimResult r = RunSwarm(c);
    EXPECT_EQ(r.cdn_bytes, 256u << 10);
    EXPECT_GE(r.done_at[0], 0);
    EXPECT_EQ(r.done_at[1] >= 0, k.second_completes);
    EXPECT_EQ(r.peer_bytes_to[0], 0u);
    EXPECT_EQ(r.peer_bytes_to[1], k.second_completes ? 256u << 10 : 0u);
    EXPECT_EQ(r.links.empty(), !k.second_completes);
  }
}

TEST(SwarmSimTest, PlayersBehindNatNeverLinkWithEachOther) {
  struct Case {
    const char* name;
    std::vector<bool> nat;
  } cases[] = {
      {"half behind NAT", {true, false, true, false, true, false}},
      {"one reachable player", {true, true, true, true, false, true}},
      {"all behind NAT", {true, true, true, true, true, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c = Swarm(6, 4 << 20, 256 << 10, 1e6);
    // One after another, so that the later ones find blocks among the earlier.
    c.join_at = {0, 2, 4, 6, 8, 10};
    c.nat = k.nat;
    c.record_links = true;
    c.deadline_s = 120;
    const SimResult r = RunSwarm(c);
    ASSERT_TRUE(r.all_done());
    std::size_t with_nat = 0;
    for (const auto& [a, b] : r.links) {
      EXPECT_FALSE(k.nat[a] && k.nat[b]) << a << "-" << b;
      with_nat += k.nat[a] || k.nat[b];
    }
    const bool any_reachable = std::count(k.nat.begin(), k.nat.end(), false) > 0;
    // A NATed player links with a reachable one (out, or back after a hole punch).
    EXPECT_EQ(with_nat > 0, any_reachable);
    EXPECT_EQ(r.peer_bytes > 0, any_reachable);
  }
}

TEST(SwarmSimTest, APlayerThatLeftServesNobody) {
  struct Case {
    const char* name;
    double first_leaves_after;
    bool second_gets_from_peers;
  } cases[] = {
      {"the first stays", kNever, true},
      {"the first leaves at completion", 0, false},
      {"the first leaves before the second arrives", 5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SimConfig c = Swarm(2, 2 << 20, 256 << 10, 1e6);
    c.join_at = {0, 10};
    c.leave_after = {k.first_leaves_after, kNever};
    c.record_links = true;
    const SimResult r = RunSwarm(c);
    ASSERT_TRUE(r.all_done());
    EXPECT_LT(r.done_at[0], 10);
    EXPECT_EQ(r.peer_bytes_to[1] > 0, k.second_gets_from_peers);
    EXPECT_EQ(r.links.empty(), !k.second_gets_from_peers);
  }
}

// Uploads that together carry ten times the CDN's egress: the players'
// links keep asking as blocks come in (a delivered block gives its request
// budget back), and the CDN sends the swarm little more than a few copies.
// A link that stopped asking once its player's budget was full left the
// uploads idle and the CDN serving everyone: 10.8 copies, 4.7 x T_min.
TEST(SwarmSimTest, PeersCarryTheSwarmWhenTheirUploadsDwarfTheCdn) {
  SimConfig c;
  c.players = 32;
  c.task_bytes = 32 << 20;
  c.block_bytes = 256 << 10;
  c.cdn_bytes_per_s = 2e6;
  c.upload_bytes_per_s = 800 * 1024;
  c.seed = 1;
  const SimResult r = RunSwarm(c);
  ASSERT_TRUE(r.all_done());
  EXPECT_LT(static_cast<double>(r.cdn_bytes), 4.0 * static_cast<double>(c.task_bytes));
  EXPECT_LT(r.last(), 1.4 * TMin(c));
}

TEST(SwarmSimTest, TheSameSeedGivesTheSameDay) {
  SimConfig c;
  c.players = 40;
  c.task_bytes = 8 << 20;
  c.block_bytes = 256 << 10;
  c.cdn_bytes_per_s = 2e6;
  c.upload_bytes_per_s = 256 * 1024;
  c.nat_share = 0.3;
  c.link_loss_per_s = 0.05;
  c.leave_at_once_share = 0.3;
  c.share_countdown_s = 20;
  c.peer_latency_s = 0.02;
  c.seed = 20261214;
  std::printf("seed %llu\n", static_cast<unsigned long long>(c.seed));
  const SimResult a = RunSwarm(c);
  const SimResult b = RunSwarm(c);
  ASSERT_TRUE(a.all_done());
  EXPECT_EQ(a.done_at, b.done_at);
  EXPECT_EQ(a.cdn_bytes, b.cdn_bytes);
  EXPECT_EQ(a.peer_bytes_to, b.peer_bytes_to);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.links_lost, b.links_lost);
  // The seed does decide: another one gives another day.
  c.seed += 1;
  const SimResult other = RunSwarm(c);
  EXPECT_NE(a.done_at, other.done_at);
}

}  // namespace
}  // namespace kestra::patchday
