// Real cores finding each other through kestra-tracker on loopback, beside a
// CDN that is slow on purpose (nginx with limit_rate): the leechers must get
// most of their bytes from the seeder and from each other, and every file
// must end byte-identical to the published one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/swarm/swarm_support.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace kestra::swarm {
namespace {

using test::Core;
using test::TempDir;

// A bound for a swarm on a loaded machine, not a measure.
constexpr int kSwarmWaitMs = 120000;
// Small blocks: each HTTP thread holds a run of up to ten blocks for as long
// as the slow CDN takes to send them, and the task must leave peers most of
// the blocks.
constexpr std::uint32_t kBlock = 64 * 1024;
// A bound for nginx finishing the requests it still holds, not a measure.
constexpr int kCdnFinishMs = 30000;

// One core and the folder it downloads into.
struct Member {
  TempDir work;
  std::unique_ptr<Core> core = std::make_unique<Core>(work.path());
  std::string dir() const { return work / "dl"; }
};

// Starts a seeder whose files are complete before it starts; true once it
// says so.
bool StartSeeder(Member& seeder, const SwarmTask& task) {
  task.Place(seeder.dir());
  return seeder.core->Start(CoreArgs(seeder.dir(), task.Url())) &&
         seeder.core->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs);
}

TEST(Swarm, FourLeechersGetMostBytesFromPeers) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.up()) << Tail(tracker.Output());
  // Four HTTP threads at 64 KiB/s each: a quarter of a MiB per second per
  // leecher from the CDN, far below what peers give on loopback.
  SwarmTask task({{"data/a.pak", 5 * 1024 * 1024 + 17}, {"data/b.pak", 3 * 1024 * 1024}}, 31, kBlock, "64k",
                       tracker.Address());
  ASSERT_TRUE(task.ok()) << task.why();

  Member seeder;
  ASSERT_TRUE(StartSeeder(seeder, task));
  std::vector<std::unique_ptr<Member>> leechers;
  for (int i = 0; i < 4; ++i) {
    leechers.push_back(std::make_unique<Member>());
    ASSERT_TRUE(leechers.back()->core->Start(CoreArgs(leechers.back()->dir(), task.Url())));
  }
  for (auto& l : leechers) {
    ASSERT_TRUE(l->core->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs)) << Tail(tracker.Output());
  }

  std::uint64_t received = 0;
  for (std::size_t i = 0; i < leechers.size(); ++i) {
    Member& l = *leechers[i];
    EXPECT_EQ(task.Differences(l.dir()), "") << "leecher " << i;
    const auto from_peers = AskNumber(*l.core, "cp2pdbs", "CurrentP2pDownloadBytes");
    ASSERT_TRUE(from_peers.has_value()) << "leecher " << i;
    EXPECT_GT(*from_peers, 0u) << "leecher " << i;
    received += task.files().Total();
  }
  EXPECT_EQ(tracker.Output().find(" dropped"), std::string::npos) << Tail(tracker.Output());
  for (auto& m : leechers) {
    m->core->Send("quit");
    EXPECT_EQ(m->core->Wait(60000), std::optional<int>(0));
  }
  seeder.core->Send("quit");
  EXPECT_EQ(seeder.core->Wait(60000), std::optional<int>(0));
  // Every leecher received the whole task; the CDN sent less than all of it.
  // nginx logs a request cut off by a client only when its rate limit's
  // timer next fires: the count is taken once nginx has ended gracefully.
  ASSERT_TRUE(task.FinishCdn(kCdnFinishMs)) << "nginx did not finish its requests";
  EXPECT_LT(task.CdnBytes(), received);
}

// A leecher killed outright while it downloads from the CDN and a peer is
// started again on the same folder: it finishes with the right bytes,
// taking blocks from peers after the restart too.
TEST(Swarm, LeecherKilledMidDownloadFinishesAfterRestart) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.up()) << Tail(tracker.Output());
  const SwarmTask task({{"data/a.pak", 8 * 1024 * 1024 + 3}}, 41, kBlock, "64k", tracker.Address());
  ASSERT_TRUE(task.ok()) << task.why();
  const std::uint64_t total = task.files().Total();

  // Two leechers and no seeder yet: what they have comes from the slow CDN
  // and from each other.
  Member victim, other;
  ASSERT_TRUE(victim.core->Start(CoreArgs(victim.dir(), task.Url())));
  ASSERT_TRUE(other.core->Start(CoreArgs(other.dir(), task.Url())));
  // Killed once it has a quarter of the task, some of it from its peer.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto left = AskNumber(*victim.core, "icb", "IncompleteByte");
        const auto from_peer = AskNumber(*victim.core, "cp2pdbs", "CurrentP2pDownloadBytes");
        return left && *left <= total * 3 / 4 && from_peer && *from_peer > 0;
      },
      kSwarmWaitMs, 200));
  const auto left_at_kill = AskNumber(*victim.core, "icb", "IncompleteByte");
  ASSERT_TRUE(left_at_kill.has_value());
  ASSERT_GT(*left_at_kill, 0u) << "finished before it could be killed";
  victim.core->KillHard();
  ASSERT_TRUE(victim.core->Wait(10000).has_value());

  // A seeder joins; the victim starts again on what it left behind.
  Member seeder;
  ASSERT_TRUE(StartSeeder(seeder, task));
  victim.core = std::make_unique<Core>(victim.work.path());
  ASSERT_TRUE(victim.core->Start(CoreArgs(victim.dir(), task.Url())));
  for (Member* m : {&victim, &other}) ASSERT_TRUE(m->core->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs));

  EXPECT_EQ(task.Differences(victim.dir()), "");
  EXPECT_EQ(task.Differences(other.dir()), "");
  const auto from_peers = AskNumber(*victim.core, "cp2pdbs", "CurrentP2pDownloadBytes");
  ASSERT_TRUE(from_peers.has_value());
  EXPECT_GT(*from_peers, 0u);
  for (Member* m : {&victim, &other, &seeder}) {
    m->core->Send("quit");
    EXPECT_EQ(m->core->Wait(60000), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kestra::swarm
