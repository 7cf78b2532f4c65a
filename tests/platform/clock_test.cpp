#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, TickCountAdvancesWithSleep) {
  std::uint32_t before = platform::clock::TickCount();
  platform::clock::SleepMs(20);
  std::uint32_t elapsed = platform::clock::TickCount() - before;
  EXPECT_GE(elapsed, 20u);
}

TEST(Clock, LocalTimeIsPlausible) {
  auto t = platform::clock::Now();
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.second, 60);
}

// Tick comparisons across the wrap: a time up to 2^31 - 1 ms ahead is ahead,
// wherever the two stand in the range.
TEST(Clock, TicksCompareByTheirDistanceAcrossTheWrap) {
  using platform::clock::TickPassed;
  using platform::clock::TickReached;
  struct Case {
    std::uint32_t now, at;
    bool reached, passed;
  } const cases[] = {
      {100, 100, true, false},
      {101, 100, true, true},
      {99, 100, false, false},
      {5, 0xFFFFFFF0u, true, true},           // the deadline just before the wrap, now after it
      {0xFFFFFFF0u, 5, false, false},         // the deadline just after the wrap, now before it
      {0, 0xFFFFFFFFu, true, true},
      {0x80000000u, 0x7FFFFFFFu, true, true},  // across the sign boundary
      {0x7FFFFFFFu, 0x80000000u, false, false},
      {0x7FFFFFFFu, 0, true, true},            // the longest distance still read as ahead
      {0x80000000u, 0, false, false},          // beyond it: read as behind
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TickReached(c.now, c.at), c.reached) << c.now << " " << c.at;
    EXPECT_EQ(TickPassed(c.now, c.at), c.passed) << c.now << " " << c.at;
  }
  EXPECT_EQ(platform::clock::TicksSince(0xFFFFFF00u, 0x100u), 0x200u);
  EXPECT_EQ(platform::clock::TicksSince(7, 7), 0u);
}

}  // namespace
