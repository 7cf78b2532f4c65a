// The watch that gives a download up when no verified byte arrives.
#include "downloader/p2p/progress_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/environment.h"

namespace zelt {
namespace {

TEST(ProgressWatch, FiresOnceAfterAWholePeriodWithoutGrowth) {
  // (ms, verified bytes, fires)
  struct Step {
    std::uint64_t ms, bytes;
    bool fires;
  };
  const Step steps[] = {
      {0, 0, false},      {999, 0, false},     {1000, 100, false},  // growth restarts the period
      {1999, 100, false}, {2000, 50, false},                        // a fall is no growth
      {2500, 100, false}, {3000, 100, true},   {3001, 100, false},  // once only
      {9000, 100, false},
  };
  ProgressWatch watch(2000);
  for (const Step& s : steps) EXPECT_EQ(watch.Stalled(s.ms, s.bytes), s.fires) << s.ms;
}

TEST(ProgressWatch, ThePeriodIsNineHundredSecondsUnlessATestShortensIt) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint32_t seconds;
  };
  const Case cases[] = {{nullptr, 900}, {"12", 12},  {"1", 1},    {"900", 900}, {"901", 900},
                        {"0", 900},     {"-5", 900}, {"12s", 900}, {"", 900}};
  for (const Case& c : cases) {
    if (c.value == nullptr) kestra::test::UnsetTestVariable(kNoProgressVariable);
    else kestra::test::SetTestVariable(kNoProgressVariable, c.value);
    EXPECT_EQ(NoProgressSecondsFromEnvironment(), c.seconds) << (c.value ? c.value : "unset");
  }
  kestra::test::UnsetTestVariable(kNoProgressVariable);
  EXPECT_EQ(kNoProgressSeconds, 900u);
}

}  // namespace
}  // namespace zelt
