// The log's limit on lines that repeat.
#include "downloader/framework/repeat_limiter.h"

#include <gtest/gtest.h>

namespace zelt::log {
namespace {

TEST(RepeatLimiter, AtMostTheLimitPerWindowAndTheDroppedCountTold) {
  RepeatLimiter limiter;
  static const char kSite[] = "http can not get a server thread_id=%u";
  static const char kOther[] = "other line";
  std::uint32_t left_out = 99;
  std::uint32_t allowed = 0;
  // A line every 10 ms for one window.
  for (std::uint64_t t = 0; t < kLogRepeatWindowMs; t += 10) {
    if (limiter.Allow(kSite, t, left_out)) {
      ++allowed;
      EXPECT_EQ(left_out, 0u) << t;
    }
  }
  EXPECT_EQ(allowed, kLogRepeatLines);
  // Another site is not held back by the first.
  EXPECT_TRUE(limiter.Allow(kOther, 5000, left_out));
  // The next window lets the site through and tells how many were dropped.
  ASSERT_TRUE(limiter.Allow(kSite, kLogRepeatWindowMs, left_out));
  EXPECT_EQ(left_out, kLogRepeatWindowMs / 10 - kLogRepeatLines);
  ASSERT_TRUE(limiter.Allow(kSite, kLogRepeatWindowMs + 1, left_out));
  EXPECT_EQ(left_out, 0u);
}

}  // namespace
}  // namespace zelt::log
