// A flash crowd of real cores and no seeder: the CDN is the swarm's only
// source. Every block a core fetches comes once, from one source (an HTTP
// run or one peer), except the copies of the last blocks that the end game
// asks for. Counted from each core's log (the runs it asked the CDN for less
// the blocks a run gave back unfetched when a peer announced them, the
// blocks that arrived from peers, the end-game copies it asked for) and from
// nginx's access log (each complete copy of a block the CDN sent).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/swarm/swarm_support.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"

namespace kestra::swarm {
namespace {

using test::Core;
using test::TempDir;

constexpr int kSwarmWaitMs = 180000;
constexpr std::uint32_t kBlock = 256 * 1024;
// A bound for nginx finishing the requests it still holds, not a measure.
constexpr int kCdnFinishMs = 30000;

struct Member {
  TempDir work;
  std::unique_ptr<Core> core = std::make_unique<Core>(work.path());
  std::string dir() const { return work / "dl"; }
};

using BlockKey = std::pair<std::uint32_t, std::uint32_t>;  // file id, block index

// What one core's log says it fetched.
struct Fetches {
  std::map<BlockKey, int> http;   // blocks of the runs asked of the CDN
  std::map<BlockKey, int> cut;    // of those, blocks a run gave back unfetched (a peer had them)
  std::map<BlockKey, int> peers;  // blocks that arrived over peer links
  std::set<BlockKey> end_game;    // blocks asked for as end-game copies
};

Fetches ReadFetches(const std::string& log) {
  Fetches f;
  auto each = [&](const std::regex& re, auto on) {
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) on(*it);
  };
  const std::regex block(R"((\d+)\[(\d+)\] )");
  auto key = [](const std::string& file, const std::string& index) {
    return BlockKey{static_cast<std::uint32_t>(std::stoul(file)), static_cast<std::uint32_t>(std::stoul(index))};
  };
  each(std::regex(R"(http begin to download num=\d+ ((?:\d+\[\d+\] )+) ?thread_id)"), [&](const std::smatch& m) {
    const std::string list = m[1].str();
    for (auto b = std::sregex_iterator(list.begin(), list.end(), block); b != std::sregex_iterator(); ++b) {
      ++f.http[key((*b)[1].str(), (*b)[2].str())];
    }
  });
  each(std::regex(R"(http run cut (\d+)\[(\d+)-(\d+)\])"), [&](const std::smatch& m) {
    for (std::uint32_t i = std::stoul(m[2].str()); i <= std::stoul(m[3].str()); ++i) {
      ++f.cut[{static_cast<std::uint32_t>(std::stoul(m[1].str())), i}];
    }
  });
  each(std::regex(R"(http end game (\d+)\[(\d+)-(\d+)\])"), [&](const std::smatch& m) {
    for (std::uint32_t i = std::stoul(m[2].str()); i <= std::stoul(m[3].str()); ++i) {
      f.end_game.insert({static_cast<std::uint32_t>(std::stoul(m[1].str())), i});
    }
  });
  each(std::regex(R"(UserManager::OnReqFilePartSend \d+\.\d+\.\d+\.\d+:\d+\(-?\d+\) (\d+)\[(\d+)\])"),
       [&](const std::smatch& m) { ++f.peers[key(m[1].str(), m[2].str())]; });
  each(std::regex(R"(UserManager::Request end game \S+ (\d+)\[(\d+)\])"),
       [&](const std::smatch& m) { f.end_game.insert(key(m[1].str(), m[2].str())); });
  return f;
}

TEST(Swarm, NoBlockIsFetchedTwiceOutsideTheEndGame) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.up()) << Tail(tracker.Output());
  const std::size_t size = 6 * 1024 * 1024 + 1000;
  SwarmTask task({{"data/a.pak", size}}, 53, kBlock, "256k", tracker.Address());
  ASSERT_TRUE(task.ok()) << task.why();
  const std::uint32_t blocks = static_cast<std::uint32_t>((size + kBlock - 1) / kBlock);

  std::vector<std::unique_ptr<Member>> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(std::make_unique<Member>());
    ASSERT_TRUE(crowd.back()->core->Start(CoreArgs(crowd.back()->dir(), task.Url())));
  }
  for (auto& m : crowd) ASSERT_TRUE(m->core->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs));
  for (auto& m : crowd) {
    EXPECT_EQ(task.Differences(m->dir()), "");
    m->core->Send("quit");
    EXPECT_EQ(m->core->Wait(60000), std::optional<int>(0));
  }

  std::map<std::uint32_t, int> listed_http;  // block index -> runs that listed it, all cores
  std::uint64_t from_peers = 0;
  for (std::size_t c = 0; c < crowd.size(); ++c) {
    SCOPED_TRACE("core " + std::to_string(c));
    const Fetches f = ReadFetches(test::ReadFile(crowd[c]->work / "p2p.log"));
    std::set<BlockKey> seen;
    std::map<BlockKey, int> over_http;  // runs that fetched the block
    for (const auto& [k, n] : f.http) {
      listed_http[k.second] += n;
      const int cut = f.cut.count(k) ? f.cut.at(k) : 0;
      EXPECT_LE(cut, n) << "block " << k.first << "[" << k.second << "] cut from more runs than listed it";
      if (n > cut) seen.insert(k), over_http[k] = n - cut;
    }
    for (const auto& [k, n] : f.peers) seen.insert(k), from_peers += n;
    EXPECT_EQ(seen.size(), blocks) << "every block fetched from somewhere";
    for (const BlockKey& k : seen) {
      const int times = (over_http.count(k) ? over_http.at(k) : 0) + (f.peers.count(k) ? f.peers.at(k) : 0);
      if (times > 1) {
        EXPECT_TRUE(f.end_game.count(k)) << "block " << k.first << "[" << k.second << "] fetched " << times
                                         << " times, never asked for as an end-game copy";
      }
    }
  }
  // The swarm worked: blocks went from core to core.
  EXPECT_GT(from_peers, 0u);
  // The CDN's log agrees: no block was sent whole more often than the cores
  // asked for it. nginx logs a request cut off by a client only when its
  // rate limit's timer next fires: the log is read once nginx has ended
  // gracefully, with every request in it.
  ASSERT_TRUE(task.FinishCdn(kCdnFinishMs)) << "nginx did not finish its requests";
  std::map<std::uint32_t, int> sent_whole;  // block index -> complete copies sent
  for (const auto& l : task.CdnLines()) {
    if (l.uri != "/task/data/a.pak") continue;
    std::uint64_t first = 0;
    if (l.range.rfind("bytes=", 0) == 0) first = std::stoull(l.range.substr(6));
    const std::uint64_t end = first + l.bytes;
    for (std::uint64_t i = (first + kBlock - 1) / kBlock; i < blocks; ++i) {
      const std::uint64_t block_end = std::min<std::uint64_t>((i + 1) * kBlock, size);
      if (block_end > end) break;
      ++sent_whole[static_cast<std::uint32_t>(i)];
    }
  }
  for (const auto& [index, copies] : sent_whole) {
    EXPECT_LE(copies, listed_http[index]) << "block " << index << " sent whole more often than asked for";
  }
}

}  // namespace
}  // namespace kestra::swarm
