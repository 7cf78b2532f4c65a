// The tracker load generator run whole against real trackers, with the
// memory store and with Redis: it logs its players in, then drives one
// fixed rate and checks every answer (every peer list record by record), so
// the benchmark measures a tracker that answers right.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"

namespace {

using kestra::test::RedisServer;
using kestra::test::RunProgram;
using kestra::test::TempDir;
using kestra::test::TrackerChild;

// The value of `key=` in the line that starts with `tag`.
std::optional<long long> Field(const std::string& output, const std::string& tag, const std::string& key) {
  std::smatch m;
  const std::regex line("(^|\n)" + tag + " [^\n]*\\b" + key + "=([0-9]+)");
  if (!std::regex_search(output, m, line)) return std::nullopt;
  return std::stoll(m[2]);
}

TEST(TrackerLoadRun, EveryAnswerOfTheMemoryAndTheRedisStoreChecksOut) {
  struct Case {
    const char* name;
    bool redis;
    std::vector<std::string> extra;  // the generator's
  };
  const Case cases[] = {
      {"memory store, polling", false, {}},
      {"Redis store, sleeping while caught up", true, {"--idle-wait-us", "1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RedisServer> redis;
    std::vector<std::string> tracker_args = {"--quiet"};
    if (c.redis) {
      redis.emplace();
      tracker_args.insert(tracker_args.end(), {"--store", redis->Url()});
    }
    TrackerChild tracker(KESTRA_BIN_DIR, tracker_args);
    ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
    TempDir dir;
    std::vector<std::string> argv = {std::string(KESTRA_BIN_DIR) + "/../bench/kestra-bench-tracker-load",
                                     "--target", tracker.Address(), "--big", "300", "--small-swarms", "3",
                                     "--small-size", "10", "--fixed-rate", "2000", "--half-seconds", "1",
                                     "--seed", "5"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const auto run = RunProgram(argv, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(Field(run.output, "SETUP", "members"), 330) << run.output;
    EXPECT_EQ(Field(run.output, "FIXED", "wrong"), 0) << run.output;
    const auto due = Field(run.output, "FIXED", "due");
    const auto answered = Field(run.output, "FIXED", "answered");
    ASSERT_TRUE(due && answered) << run.output;
    EXPECT_GT(*answered, 0) << run.output;
    EXPECT_LE(*answered, *due) << run.output;
  }
}

}  // namespace
