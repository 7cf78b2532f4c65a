// The worker that takes large peer blocks into the store, against a writer
// the test holds shut: what it takes, its byte bound, the order of its
// results and its end.
#include "downloader/p2p/peer_block_intake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelt {
namespace {

constexpr std::uint32_t kBig = 1024 * 1024;

// A writer that waits while shut and records what it was given.
class Gate {
 public:
  PeerBlockIntake::Writer Writer() {
    return [this](const HttpBlockRef& b, const char* data) {
      std::unique_lock<std::mutex> lock(mutex_);
      open_cv_.wait(lock, [this] { return open_; });
      seen.push_back({b.index, data[0]});
      return b.index % 2 == 0 ? IDownloadStore::PeerWrite::kTaken : IDownloadStore::PeerWrite::kCorrupt;
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }
  std::vector<std::pair<std::uint32_t, char>> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
  std::vector<std::pair<std::uint32_t, char>> seen;  // under mutex_
};

// A block of the given index whose bytes start after a 40-byte head in the
// message, each byte the index's letter.
PeerBlockIntake::Job Job(std::uint32_t index, std::uint32_t length = kBig) {
  PeerBlockIntake::Job j;
  j.source = 3;
  j.block.file_id = 1;
  j.block.index = index;
  j.block.start = index * length;
  j.block.length = length;
  j.data_at = 40;
  j.message = std::string(40, 'h') + std::string(length, static_cast<char>('a' + index % 26));
  return j;
}

std::vector<PeerBlockIntake::Result> ResultsUntil(PeerBlockIntake& intake, std::size_t n) {
  std::vector<PeerBlockIntake::Result> all;
  for (int spins = 0; all.size() < n && spins < 100000; ++spins) {
    for (auto& r : intake.TakeResults()) all.push_back(std::move(r));
    if (all.size() < n) std::this_thread::yield();
  }
  return all;
}

TEST(PeerLinkIntake, TakesLargeBlocksUpToItsByteBoundAndAnswersInOrder) {
  Gate gate;
  PeerBlockIntake intake(gate.Writer());
  EXPECT_FALSE(intake.Takes(kMinIntakeBlockBytes - 1));
  ASSERT_TRUE(intake.Takes(kMinIntakeBlockBytes));
  // The writer is shut: the blocks stay pending until the bound is reached.
  std::uint32_t handed = 0;
  while (intake.Takes(kBig)) {
    intake.Hand(Job(handed));
    ++handed;
    ASSERT_LE(handed, kMaxIntakeBytes / kBig) << "past the bound";
  }
  EXPECT_EQ(handed, kMaxIntakeBytes / kBig);
  EXPECT_EQ(intake.pending_bytes(), std::size_t{handed} * kBig);
  EXPECT_TRUE(intake.TakeResults().empty());

  gate.Open();
  const std::vector<PeerBlockIntake::Result> results = ResultsUntil(intake, handed);
  ASSERT_EQ(results.size(), handed);
  for (std::uint32_t i = 0; i < handed; ++i) {
    EXPECT_EQ(results[i].job.block.index, i);
    EXPECT_EQ(results[i].write,
              i % 2 == 0 ? IDownloadStore::PeerWrite::kTaken : IDownloadStore::PeerWrite::kCorrupt);
    // The message comes back whole, for the poller's buffers.
    EXPECT_EQ(results[i].job.message.size(), 40u + kBig);
  }
  // The writer saw each block's own bytes, not the message's head.
  const auto seen = gate.Seen();
  ASSERT_EQ(seen.size(), handed);
  for (std::uint32_t i = 0; i < handed; ++i) {
    EXPECT_EQ(seen[i].first, i);
    EXPECT_EQ(seen[i].second, static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(intake.pending_bytes(), 0u);
  EXPECT_TRUE(intake.Takes(kBig));
}

TEST(PeerLinkIntake, StopTakesWhatWasHandedOverThenTakesNothingMore) {
  Gate gate;
  gate.Open();
  PeerBlockIntake intake(gate.Writer());
  for (std::uint32_t i = 0; i < 3; ++i) intake.Hand(Job(i));
  intake.Stop();
  EXPECT_EQ(intake.TakeResults().size(), 3u);
  EXPECT_EQ(intake.pending_bytes(), 0u);
  EXPECT_FALSE(intake.Takes(kBig));
  // A second stop, and the destructor after it, are harmless.
  intake.Stop();
}

}  // namespace
}  // namespace zelt
