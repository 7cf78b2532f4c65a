// The background writers and the block buffer pool: jobs run beside each
// other, a barrier waits for everything queued before it, queued bytes are
// counted until written, and freed buffers are kept only up to a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/storage/block_buffer.h"
#include "downloader/storage/file_io.h"
#include "tests/support/wait_until.h"

namespace zelt {
namespace {

using kestra::test::WaitUntil;

// A bound for a hung writer, not a measure.
constexpr int kHangMs = 30000;

// A job that waits until the test opens it.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void Open() { open_promise.set_value(); }
  bool Wait() const { return opened.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready; }
};

TEST(WriteFileThreadTest, TwoWritesRunBesideEachOther) {
  WriteFileThread writers(2);
  // Each job waits for the other to have started: both end only when they
  // run at the same time.
  std::promise<void> first_started, second_started;
  std::atomic<int> done{0};
  std::atomic<bool> met_first{false}, met_second{false};
  auto first = second_started.get_future();
  auto second = first_started.get_future();
  writers.Queue(10, [&] {
    first_started.set_value();
    met_first = first.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready;
    ++done;
  });
  writers.Queue(20, [&] {
    second_started.set_value();
    met_second = second.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready;
    ++done;
  });
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }, kHangMs));
  EXPECT_TRUE(met_first);
  EXPECT_TRUE(met_second);
  ASSERT_TRUE(WaitUntil([&] { return writers.pending_bytes() == 0; }, kHangMs));
}

TEST(WriteFileThreadTest, BarrierRunsAfterEveryEarlierJobAndBeforeEveryLaterOne) {
  WriteFileThread writers(3);
  Gate slow;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(what);
  };
  writers.Queue(100, [&] {
    EXPECT_TRUE(slow.Wait());
    note("slow");
  });
  writers.Queue(1, [&] { note("quick"); });
  writers.QueueBarrier([&] { note("barrier"); });
  writers.Queue(2, [&] { note("after"); });
  // The quick write passes the slow one; the barrier and the later write wait.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return !order.empty();
  }, kHangMs));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, std::vector<std::string>{"quick"});
  }
  // slow and after are not written yet
  EXPECT_TRUE(WaitUntil([&] { return writers.pending_bytes() == 102; }, kHangMs));
  slow.Open();
  ASSERT_TRUE(WaitUntil([&] { return writers.pending_bytes() == 0; }, kHangMs));
  writers.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"quick", "slow", "barrier", "after"}));
}

TEST(WriteFileThreadTest, WaitBelowFollowsTheQueuedBytes) {
  WriteFileThread writers(1);
  EXPECT_TRUE(writers.WaitBelow(1, 0));  // nothing queued
  Gate disk;
  writers.Queue(4096, [&] { EXPECT_TRUE(disk.Wait()); });
  writers.Queue(4096, [] {});
  EXPECT_EQ(writers.pending_bytes(), 8192u);
  EXPECT_FALSE(writers.WaitBelow(8192, 1));
  EXPECT_TRUE(writers.WaitBelow(8193, 0));
  disk.Open();
  EXPECT_TRUE(writers.WaitBelow(1, kHangMs));
  EXPECT_EQ(writers.pending_bytes(), 0u);
}

TEST(WriteFileThreadTest, StopRunsWhatIsQueuedAndLaterJobsRunOnTheCaller) {
  WriteFileThread writers(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) writers.Queue(1, [&] { ++ran; });
  writers.QueueBarrier([&] { ++ran; });
  writers.Stop();
  EXPECT_EQ(ran, 21);
  EXPECT_EQ(writers.pending_bytes(), 0u);
  bool on_caller = false;
  writers.Queue(1, [&] { on_caller = true; });
  EXPECT_TRUE(on_caller);
  EXPECT_TRUE(writers.WaitBelow(1, 0));
}

TEST(BlockBufferPoolTest, KeepsFreedBuffersUpToItsBoundAndReusesThem) {
  BlockBufferPool pool(3 * 1024);
  auto a = pool.Take(1024);
  auto b = pool.Take(1024);
  auto c = pool.Take(2048);
  char* a_data = a.get();
  pool.Give(std::move(a), 1024);
  pool.Give(std::move(c), 2048);  // 3072 kept: the bound
  pool.Give(std::move(b), 1024);  // over the bound: freed
  EXPECT_EQ(pool.kept_bytes(), 3072u);
  EXPECT_EQ(pool.kept_count(), 2u);
  // A buffer of the size asked for comes back; other sizes are made anew.
  auto again = pool.Take(1024);
  EXPECT_EQ(again.get(), a_data);
  EXPECT_EQ(pool.kept_bytes(), 2048u);
  auto other = pool.Take(512);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pool.kept_bytes(), 2048u);
  pool.Give(nullptr, 4096);  // nothing to keep
  EXPECT_EQ(pool.kept_count(), 1u);
}

TEST(BlockBufferPoolTest, BlockBufferGoesBackWhenReleasedOrDestroyed) {
  BlockBufferPool pool(1 << 20);
  {
    BlockBuffer buffer;
    EXPECT_FALSE(buffer);
    buffer.Acquire(pool, 4096);
    ASSERT_TRUE(buffer);
    buffer.get()[4095] = 'x';
    buffer.Release();
    EXPECT_FALSE(buffer);
    EXPECT_EQ(pool.kept_bytes(), 4096u);
    buffer.Acquire(pool, 4096);
    EXPECT_EQ(pool.kept_bytes(), 0u);
  }
  EXPECT_EQ(pool.kept_bytes(), 4096u);
}

}  // namespace
}  // namespace zelt
