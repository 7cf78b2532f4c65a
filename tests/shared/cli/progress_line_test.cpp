// What the progress line says for a state of the work.
#include <gtest/gtest.h>

#include "shared/cli/progress_line.h"

namespace kestra::cli {
namespace {

TEST(FormatBytesTest, UnitsStepAt1024) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {2u << 20, "2.0 MB"},
      {(3ull << 30) + (1ull << 29), "3.5 GB"},
      {5ull << 40, "5.0 TB"},
      {5000ull << 40, "5000.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(FormatProgressTest, RateAndTimeLeftOnceTheyMeanSomething) {
  struct Case {
    std::uint64_t done, total, elapsed_ms;
    const char* line;
  };
  const Case cases[] = {
      // Nothing done or too early: no rate to speak of.
      {0, 10u << 20, 5000, "make  0 B / 10.0 MB"},
      {1u << 20, 10u << 20, 100, "make  1.0 MB / 10.0 MB"},
      // 1 MB in 1 s, 9 MB to go.
      {1u << 20, 10u << 20, 1000, "make  1.0 MB / 10.0 MB  1.0 MB/s  0:09 left"},
      // 2 KB/s with 10 MB left is over an hour.
      {2048, (10u << 20) + 2048, 1000, "make  2.0 KB / 10.0 MB  2.0 KB/s  1:25:20 left"},
      // Done: the rate stays, no time left.
      {4u << 20, 4u << 20, 2000, "make  4.0 MB / 4.0 MB  2.0 MB/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatProgress("make", c.done, c.total, c.elapsed_ms), c.line) << c.done << " " << c.elapsed_ms;
}

}  // namespace
}  // namespace kestra::cli
