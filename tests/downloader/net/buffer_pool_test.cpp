// The spare buffers of a poller: which are kept, which are given out, and
// that a buffer taken again is the one given (no new memory, no pass over it).
#include "downloader/net/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/net/net_limits.h"

namespace zelt {
namespace {

std::string Buffer(std::size_t size, char fill = 'b') { return std::string(size, fill); }

TEST(BufferPool, KeepsOnlyBuffersWorthKeepingAndAFewOfThem) {
  struct Case {
    const char* name;
    std::vector<std::size_t> given;  // sizes given, in order
    std::vector<std::size_t> kept;   // capacities kept, smallest first
  };
  const std::size_t kMin = kMinSpareBufferBytes, kMax = kMaxSpareBufferBytes;
  const Case cases[] = {
      {"below the smallest kept size", {kMin - 1}, {}},
      {"the smallest and the largest kept sizes", {kMin, kMax}, {kMin, kMax}},
      {"beyond the largest kept size", {kMax + 1}, {}},
      {"full: a larger one replaces the smallest",
       {kMin, kMin + 1, kMin + 2, kMin + 3, kMax}, {kMin + 1, kMin + 2, kMin + 3, kMax}},
      {"full: a smaller one is let go", {kMin + 1, kMin + 2, kMin + 3, kMin + 4, kMin}, {kMin + 1, kMin + 2, kMin + 3, kMin + 4}},
  };
  static_assert(kMaxSpareBuffers == 4, "the table assumes four spare buffers");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    for (std::size_t size : c.given) {
      std::string b;
      b.reserve(size);  // exactly: what is kept goes by capacity
      b.assign(size, 'x');
      pool.Give(std::move(b));
      pool.CheckInvariant();
    }
    std::vector<std::size_t> kept;
    while (pool.spare_count() > 0) {
      std::string b = pool.TakeEmpty(0);  // the smallest that fits: every one in turn
      kept.push_back(b.capacity());
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(BufferPool, GivesBackTheSameMemoryAndTheFittingBuffer) {
  BufferPool pool;
  std::string small = Buffer(100 * 1024, 's');
  std::string large = Buffer(1024 * 1024 + 48, 'l');
  const char* small_at = small.data();
  const char* large_at = large.data();
  pool.Give(std::move(small));
  pool.Give(std::move(large));
  EXPECT_EQ(pool.spare_count(), 2u);

  // A block's message of the same size: the same buffer, its bytes as they were.
  std::string sized = pool.TakeSized(1024 * 1024 + 48);
  EXPECT_EQ(sized.data(), large_at);
  EXPECT_EQ(sized.size(), 1024u * 1024 + 48);
  EXPECT_EQ(sized.front(), 'l');
  // Nothing fits 2 MiB: new memory, zeroed.
  std::string none = pool.TakeSized(2 * 1024 * 1024);
  EXPECT_NE(none.data(), small_at);
  EXPECT_EQ(none.find_first_not_of('\0'), std::string::npos);
  // An empty one that holds 80 KiB: the small buffer, emptied.
  std::string empty = pool.TakeEmpty(80 * 1024);
  EXPECT_EQ(empty.data(), small_at);
  EXPECT_TRUE(empty.empty());
  EXPECT_GE(empty.capacity(), 80u * 1024);
  EXPECT_EQ(pool.spare_count(), 0u);
  // Beyond what was kept, a new buffer of the capacity asked for.
  std::string fresh = pool.TakeEmpty(300 * 1024);
  EXPECT_GE(fresh.capacity(), 300u * 1024);
}

}  // namespace
}  // namespace zelt
