// The HTTP threads over the real file system service and its allocator:
// which ranges they ask the server for, block by block.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/net/http_downloader.h"
#include "downloader/p2p/download_store.h"
#include "downloader/storage/file_system.h"
#include "tests/downloader/storage/storage_fixture.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace zelt {
namespace {

using kestra::test::LoggedNginx;
using kestra::test::TempDir;
using kestra::test::WaitUntil;

constexpr std::uint32_t kBlock = 4096;

// A bound for a hung download, not a measure.
constexpr int kWaitMs = 60000;

// Block ranges asked of the server, in order, as "first-last" block numbers.
std::vector<std::string> Runs(const LoggedNginx& server) {
  std::vector<std::string> out;
  for (const LoggedNginx::Line& l : server.Lines()) {
    unsigned long first = 0, last = 0;
    if (std::sscanf(l.range.c_str(), "bytes=%lu-%lu", &first, &last) != 2) {
      out.push_back("? " + l.range);
      continue;
    }
    out.push_back(std::to_string(first / kBlock) + "-" + std::to_string(last / kBlock));
  }
  return out;
}

struct Fixture {
  TempDir www, dl;
  std::string content;
  FileSystem fs;
  std::unique_ptr<LoggedNginx> server;
  std::unique_ptr<IDownloadStore> store;
  std::unique_ptr<BlockScheduler> sched;
  HttpServerManager servers;
  explicit Fixture(int fsys = 0, std::uint32_t blocks = 12) : content(test::Content(blocks * kBlock, 3)) {
    www.Write("ring.bin", content);
    server = std::make_unique<LoggedNginx>(www.path());
    fs.Configure(dl.path() + "/", fsys);
    EXPECT_TRUE(fs.AddMultipleFiles({test::MakeEntry(1, "ring.bin", content, kBlock)}));
    store = MakeFileSystemStore(fs);
    sched = std::make_unique<BlockScheduler>(*store, 30);
    EXPECT_TRUE(servers.AddServer(server->Url(""), 1));
  }
};

std::string OnDisk(const Fixture& f) {
  std::ifstream in(f.dl / "ring.bin", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file system seen by the HTTP threads, watched: the most bytes ever
// queued for the disk right after a write, and the threads waiting for room.
class WatchedStore : public IHttpBlockSource {
 public:
  WatchedStore(IDownloadStore& inner, FileSystem& fs) : inner_(inner), fs_(fs) {}

  bool IsComplete() override { return inner_.IsComplete(); }
  std::vector<std::uint32_t> FileIds() override { return inner_.FileIds(); }
  bool FileShape(std::uint32_t file, std::uint32_t& blocks, std::uint32_t& peer_start) override {
    return inner_.FileShape(file, blocks, peer_start);
  }
  bool AllocBlock(std::uint32_t file, std::uint32_t index, HttpBlockRef& out) override {
    return inner_.AllocBlock(file, index, out);
  }
  bool BlockIndexAt(std::uint32_t file, std::uint32_t offset, std::uint32_t& index) override {
    return inner_.BlockIndexAt(file, offset, index);
  }
  bool BlockAt(std::uint32_t file, std::uint32_t index, HttpBlockRef& out) override {
    return inner_.BlockAt(file, index, out);
  }
  bool BlockDone(std::uint32_t file, std::uint32_t index) override { return inner_.BlockDone(file, index); }
  void FreeIfAllocated(const HttpBlockRef& block) override { inner_.FreeIfAllocated(block); }
  bool FileName(std::uint32_t file, std::string& name) override { return inner_.FileName(file, name); }
  std::vector<PrioritySegment> PrioritySegments() override { return inner_.PrioritySegments(); }

  bool WaitWriteRoom(std::uint32_t max_ms) override {
    const bool room = inner_.WaitWriteRoom(max_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    if (room) waiting_.erase(std::this_thread::get_id());
    else waiting_.insert(std::this_thread::get_id());
    return room;
  }
  bool Write(std::uint32_t file, const char* data, std::uint32_t offset, std::uint32_t length) override {
    const bool ok = inner_.Write(file, data, offset, length);
    std::uint64_t seen = max_pending_.load();
    const std::uint64_t now = fs_.pending_bytes();
    while (now > seen && !max_pending_.compare_exchange_weak(seen, now)) {
    }
    return ok;
  }

  std::uint64_t max_pending() const { return max_pending_.load(); }
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
  }

 private:
  IDownloadStore& inner_;
  FileSystem& fs_;
  std::atomic<std::uint64_t> max_pending_{0};
  std::mutex mutex_;
  std::set<std::thread::id> waiting_;
};

// Holds every writer of a file system on a write that waits: a disk that
// takes nothing until Open. A writer takes what waits in the queue as a run
// of jobs, so held jobs queued together may all land on one writer (when
// the writers start late, behind the first data) and leave the other free:
// each held job is queued only once the one before it is running.
class StalledDisk {
 public:
  explicit StalledDisk(FileSystem& fs) {
    for (unsigned i = 0; i < WriteFileThread::kDefaultWriters && held_; ++i) {
      auto running = std::make_shared<std::promise<void>>();
      std::future<void> started = running->get_future();
      fs.write_thread().Queue(0, [running, opened = opened_] {
        running->set_value();
        opened.wait_for(std::chrono::milliseconds(kWaitMs));
      });
      held_ = started.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    }
  }
  ~StalledDisk() { Open(); }
  // Every writer is inside a held job.
  bool held() const { return held_; }
  void Open() {
    if (!open_) promise_.set_value();
    open_ = true;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool open_ = false;
  bool held_ = true;
};

constexpr int kHeldThreads = 2;
constexpr std::uint64_t kBudget = 4 * kBlock;
// A thread looks at the budget before each piece, and one piece completes
// at most one block: each thread may take the queue one block past it.
constexpr std::uint64_t kMostPending = kBudget + kHeldThreads * kBlock;

TEST(HttpRuns, ADiskSlowerThanTheNetworkHoldsTheThreadsBackAndTheDownloadStillCompletes) {
  Fixture f(1, 48);
  f.fs.set_write_budget(kBudget);
  StalledDisk disk(f.fs);
  ASSERT_TRUE(disk.held());
  WatchedStore store(*f.store, f.fs);
  BlockScheduler sched(store, 31);
  HttpDownloader dl(store, f.servers, sched);
  dl.Start(kHeldThreads);
  ASSERT_TRUE(WaitUntil([&] { return store.waiting() == kHeldThreads; }, kWaitMs));
  EXPECT_GE(f.fs.pending_bytes(), kBudget);
  EXPECT_LE(store.max_pending(), kMostPending);
  EXPECT_FALSE(f.fs.IsComplete());
  disk.Open();
  ASSERT_TRUE(WaitUntil([&] { return f.fs.IsComplete(); }, kWaitMs));
  dl.Stop();
  f.fs.DrainWrites();
  EXPECT_LE(store.max_pending(), kMostPending);
  EXPECT_EQ(f.fs.written_bytes(), f.content.size());
  EXPECT_TRUE(OnDisk(f) == f.content);
}

TEST(HttpRuns, ThreadsHeldBackByASlowDiskStopAtOnceAndGiveTheirBlocksBack) {
  Fixture f(1, 48);
  f.fs.set_write_budget(kBudget);
  StalledDisk disk(f.fs);
  ASSERT_TRUE(disk.held());
  WatchedStore store(*f.store, f.fs);
  BlockScheduler sched(store, 31);
  HttpDownloader dl(store, f.servers, sched);
  dl.Start(kHeldThreads);
  ASSERT_TRUE(WaitUntil([&] { return store.waiting() == kHeldThreads; }, kWaitMs));
  dl.Stop();  // returns although the disk still takes nothing
  std::vector<std::uint8_t> bits(12, 0);
  ASSERT_TRUE(f.fs.StateBitmap(1, bits.data(), 48));
  for (std::uint32_t i = 0; i < 48; ++i) {
    EXPECT_NE((bits[i / 4] >> (2 * (i % 4))) & 3, static_cast<int>(BlockState::kAllocated)) << "block " << i;
  }
  disk.Open();
  f.fs.DrainWrites();
  EXPECT_FALSE(f.fs.IsComplete());
}

TEST(HttpRuns, RunsNeverWrapNorSkipABlockThatIsNotFree) {
  Fixture f;
  // HTTP starts at block 9; block 4 is already complete; block 6 is out to
  // a peer link that never delivers.
  f.fs.SetHttpBegin(1, 9);
  ASSERT_TRUE(f.fs.Write(1, f.content.data() + 4 * kBlock, 4 * kBlock, kBlock));
  const SourceId peer = f.sched->NewSource();
  f.sched->PeerHas(peer, 1, 6);
  ASSERT_TRUE(f.sched->PickForPeer(peer, true));

  HttpDownloader dl(*f.store, f.servers, *f.sched);
  dl.Start(1);
  ASSERT_TRUE(WaitUntil([&] { return f.fs.IsComplete(); }, kWaitMs));
  dl.Stop();
  // Block 9 alone (the start: one block at a time until two are complete),
  // then 10-11 ends at the file's end instead of wrapping to block 0; 0-3
  // stops before the complete block 4, 5 before the held block 6, 7-8
  // before the HTTP begin; block 6 is copied only when nothing else is left.
  EXPECT_EQ(Runs(*f.server), (std::vector<std::string>{"9-9", "10-11", "0-3", "5-5", "7-8", "6-6"}));
  f.fs.DrainWrites();
  std::string on_disk;
  {
    std::ifstream in(f.dl / "ring.bin", std::ios::binary);
    on_disk.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(on_disk == f.content);
}

TEST(HttpRuns, SetPriorityHandsTheRangeToAnIdleThreadAtOnce) {
  Fixture f;
  HttpDownloader dl(*f.store, f.servers, *f.sched);
  f.store->SetPriorityListener([&](std::uint32_t level) { dl.TryPriorityAlloc(level); });
  dl.SetDownloadingAllowed(false);  // the write queue is full: no normal work
  dl.Start(2);
  // Bytes in blocks 2 to 4 of the file, as the controlling program asks.
  ASSERT_TRUE(f.fs.SetPriority("ring.bin", 2 * kBlock + 100, 2 * kBlock, 5));
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::uint8_t> bits(3, 0);
    f.fs.StateBitmap(1, bits.data(), 12);
    // 2 bits per block: blocks 2, 3, 4 Verified (2) or Written (3), the rest Free.
    for (std::uint32_t i = 0; i < 12; ++i) {
      int state = (bits[i / 4] >> (2 * (i % 4))) & 3;
      bool wanted = i >= 2 && i <= 4;
      if (wanted ? state < 2 : state != 0) return false;
    }
    return true;
  }, kWaitMs));
  EXPECT_EQ(Runs(*f.server), std::vector<std::string>{"2-4"});
  dl.SetDownloadingAllowed(true);
  ASSERT_TRUE(WaitUntil([&] { return f.fs.IsComplete(); }, kWaitMs));
  dl.Stop();
}

}  // namespace
}  // namespace zelt
