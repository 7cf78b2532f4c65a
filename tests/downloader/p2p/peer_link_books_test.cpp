// A peer link's books and their side of the block scheduler, without
// sockets: an in-memory store (block states one character per block, "F"
// Free, "V" Verified; a peer's announcements "1" per block it has), the
// real scheduler, and links that are never connected.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/net/block_scheduler.h"
#include "downloader/p2p/peer_link.h"
#include "downloader/p2p/peer_scheduling.h"
#include "tests/downloader/net/memory_block_store.h"

namespace zelt {
namespace {

constexpr std::uint32_t kBlock = 16;
constexpr std::uint32_t kSeed = 5;

class NoOwner : public IPeerLinkOwner {
 public:
  void OnPeerConnectResualt(P2pLinkHandle&, bool) override {}
  void TcpIOHandler(P2pLinkHandle&, std::string&&) override {}
  void OnPeerDrop(P2pLinkHandle&) override {}
  void OnPartialFrame(P2pLinkHandle&) override {}
  void OnLinkRoom(P2pLinkHandle&) override {}
};

HttpBlockRef Block(std::uint32_t index, std::uint32_t length = kBlock) {
  HttpBlockRef b;
  b.file_id = 1;
  b.index = index;
  b.start = index * kBlock;
  b.length = length;
  return b;
}

peer_msg::BlockRef Answer(std::uint32_t file_id, std::uint32_t index) {
  return {file_id, index, index * kBlock, kBlock};
}

struct World {
  test::MemoryBlockStore store;
  std::uint32_t file;
  BlockScheduler scheduler;
  PeerScheduling scheduling;
  basicnet::NetPoller poller;
  NoOwner owner;

  explicit World(const std::string& states)
      : file(AddFile(store, states)), scheduler(store, kSeed), scheduling(scheduler, store) {}
  static std::uint32_t AddFile(test::MemoryBlockStore& s, const std::string& states) {
    const std::uint32_t id = s.AddFile("f.bin", std::string(states.size() * kBlock, 'x'), kBlock);
    s.SetStates(id, states);
    return id;
  }
  std::unique_ptr<P2pLinkHandle> Link() {
    tracker_msg::PeerRecord r;
    r.uid = 9;
    return std::make_unique<P2pLinkHandle>(poller, owner, r, false, true, scheduling.NewSource(), 0);
  }
  // The link's peer announces the blocks marked "1".
  void Announce(P2pLinkHandle& link, const std::string& has) {
    const auto shape = scheduling.ShapeOf(file);
    ASSERT_TRUE(shape);
    for (std::uint32_t i = 0; i < has.size(); ++i) {
      if (has[i] == '1') scheduling.PeerHas(link, file, *shape, i);
    }
  }
  std::string Counts() {
    std::string s;
    for (std::uint32_t i = 0; i < store.States(file).size(); ++i) s += std::to_string(scheduler.Availability(file, i));
    return s;
  }
  // "1" for each block the link holds with the scheduler.
  std::string Held(const P2pLinkHandle& link) {
    std::string s;
    for (std::uint32_t i = 0; i < store.States(file).size(); ++i) s += scheduler.Holds(link.source(), file, i) ? '1' : '0';
    return s;
  }
  // The link picks n blocks and records each as a request, as the user
  // manager does; the picks in the order sent.
  std::vector<std::uint32_t> Fill(P2pLinkHandle& link, std::size_t n) {
    std::vector<std::uint32_t> picked;
    for (std::size_t k = 0; k < n; ++k) {
      const std::optional<HttpBlockRef> b = scheduling.Pick(link, true, nullptr);
      if (!b) break;
      link.AddRequest(*b, 0);
      picked.push_back(b->index);
    }
    return picked;
  }
  // The held string with "1" at the given blocks.
  std::string Marks(const std::vector<std::uint32_t>& blocks) {
    std::string s(store.States(file).size(), '0');
    for (std::uint32_t i : blocks) s[i] = '1';
    return s;
  }
};

TEST(PeerLinkBooks, TheWindowClosesByCountOrByBytesAndNarrowsToOne) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> lengths;  // requests already in flight
    bool narrowed;
    bool open;
  };
  const std::uint32_t mib = 1024 * 1024;
  const std::vector<Case> cases = {
      {"empty", {}, false, true},
      {"one under the count", std::vector<std::uint32_t>(kMaxRequestsInFlight - 1, kBlock), false, true},
      {"at the count", std::vector<std::uint32_t>(kMaxRequestsInFlight, kBlock), false, false},
      {"under the bytes", {mib, mib, mib}, false, true},
      {"at the bytes", {2 * mib, 2 * mib}, false, false},
      {"one request over the bytes alone", {5 * mib}, false, false},
      {"narrowed, empty", {}, true, true},
      {"narrowed, one in flight", {kBlock}, true, false},
  };
  World w("FFFF");
  for (const Case& c : cases) {
    auto link = w.Link();
    if (c.narrowed) link->NarrowWindow();
    for (std::uint32_t i = 0; i < c.lengths.size(); ++i) link->AddRequest(Block(i, c.lengths[i]), 0);
    EXPECT_EQ(link->WindowOpen(), c.open) << c.name;
    EXPECT_EQ(link->window(), c.narrowed ? 1u : kMaxRequestsInFlight) << c.name;
  }
}

TEST(PeerLinkBooks, AnAnswerGivesBackTheRequestsSentBeforeItAndLeavesItsOwnHeld) {
  World w("FFFFFF");
  auto link = w.Link();
  w.Announce(*link, "111111");
  const std::vector<std::uint32_t> sent = w.Fill(*link, 4);
  ASSERT_EQ(sent.size(), 4u) << "seed " << kSeed;
  ASSERT_EQ(w.Held(*link), w.Marks(sent));

  // A block never asked for: nothing moves.
  const std::uint32_t never = w.Marks(sent).find('0');
  EXPECT_FALSE(w.scheduling.TakeAnswered(*link, Answer(w.file, never), 7));
  EXPECT_EQ(w.Held(*link), w.Marks(sent));

  // The third answered: the first two are given back, the third is still
  // held (nobody else may take it while its bytes go in), the fourth stays.
  std::optional<P2pLinkHandle::InFlight> answered = w.scheduling.TakeAnswered(*link, Answer(w.file, sent[2]), 7);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->block.index, sent[2]);
  EXPECT_TRUE(answered->held);
  EXPECT_TRUE(answered->pipelined);
  EXPECT_EQ(w.Held(*link), w.Marks({sent[2], sent[3]}));
  EXPECT_EQ(link->request_tick(), 7u);
  w.scheduling.GiveBack(*link, *answered);
  EXPECT_FALSE(answered->held);
  EXPECT_EQ(w.Held(*link), w.Marks({sent[3]}));
  // The answered and skipped requests left the window; the fourth is in it.
  EXPECT_TRUE(link->HasRequests());
  EXPECT_FALSE(w.scheduling.TakeAnswered(*link, Answer(w.file, sent[0]), 8));
  ASSERT_TRUE(w.scheduling.TakeAnswered(*link, Answer(w.file, sent[3]), 8));
  EXPECT_FALSE(link->HasRequests());
}

TEST(PeerLinkBooks, GivingBackHeldBlocksKeepsTheRequestsAndNeverTouchesAnotherLinks) {
  World w("FFFF");
  auto a = w.Link();
  auto b = w.Link();
  w.Announce(*a, "1111");
  w.Announce(*b, "1111");
  const std::vector<std::uint32_t> of_a = w.Fill(*a, 2);
  const std::vector<std::uint32_t> of_b = w.Fill(*b, 2);
  ASSERT_EQ(w.Held(*a), w.Marks(of_a));
  ASSERT_EQ(w.Held(*b), w.Marks(of_b));
  w.scheduling.GiveBackHeld(*a);
  EXPECT_EQ(w.Held(*a), "0000");
  EXPECT_EQ(w.Held(*b), w.Marks(of_b));
  // The requests stay (the peer still answers them) but hold nothing: a
  // late answer gives nothing back twice.
  EXPECT_TRUE(a->HasRequests());
  std::optional<P2pLinkHandle::InFlight> late = w.scheduling.TakeAnswered(*a, Answer(w.file, of_a[1]), 3);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->held);
  EXPECT_EQ(w.Held(*b), w.Marks(of_b));
}

TEST(PeerLinkBooks, AnnouncementsCountUntilTheLinkIsForgotten) {
  struct Case {
    const char* name;
    std::string states;
    std::string has_a, has_b;
    std::string counts;        // after both announced
    std::string wanted_by_a;   // "1": the block completing here finds it wanted by a
    std::string counts_after;  // once b is forgotten
  };
  const std::vector<Case> cases = {
      {"overlapping", "FFFF", "1100", "0110", "1210", "1100", "1100"},
      {"complete blocks are neither counted nor wanted", "VFVF", "1111", "0101", "0202", "0101", "0101"},
  };
  for (const Case& c : cases) {
    World w(c.states);
    auto a = w.Link();
    auto b = w.Link();
    w.Announce(*a, c.has_a);
    w.Announce(*b, c.has_b);
    EXPECT_EQ(w.Counts(), c.counts) << c.name;
    EXPECT_TRUE(a->WantsAny()) << c.name;
    const auto shape = w.scheduling.ShapeOf(w.file);
    ASSERT_TRUE(shape);
    std::string wanted;
    for (std::uint32_t i = 0; i < c.states.size(); ++i) {
      wanted += w.scheduling.CompletedHere(*a, w.file, *shape, i) ? '1' : '0';
    }
    EXPECT_EQ(wanted, c.wanted_by_a) << c.name;
    EXPECT_FALSE(a->WantsAny()) << c.name;

    // The link is gone: its blocks go back and its announcements leave the counts.
    w.Fill(*b, 1);
    w.scheduling.Forget(*b);
    EXPECT_EQ(w.Held(*b), std::string(c.states.size(), '0')) << c.name;
    EXPECT_EQ(w.Counts(), c.counts_after) << c.name;
    EXPECT_FALSE(b->WantsAny() || b->HasRequests()) << c.name;
  }
}

TEST(PeerLinkBooks, AFailAnswerTakesTheBlockOutOfTheCountAndTheWanted) {
  World w("FFF");
  auto a = w.Link();
  w.Announce(*a, "011");
  ASSERT_EQ(w.Counts(), "011");
  w.scheduling.PeerLacks(*a, w.file, 1);
  EXPECT_EQ(w.Counts(), "001");
  const auto shape = w.scheduling.ShapeOf(w.file);
  ASSERT_TRUE(shape);
  EXPECT_FALSE(w.scheduling.CompletedHere(*a, w.file, *shape, 1));
  EXPECT_TRUE(w.scheduling.CompletedHere(*a, w.file, *shape, 2));
  // An unknown file or a block past its end changes nothing.
  w.scheduling.PeerLacks(*a, w.file + 7, 1);
  w.scheduling.PeerLacks(*a, w.file, 99);
  EXPECT_EQ(w.Counts(), "001");
}

}  // namespace
}  // namespace zelt
