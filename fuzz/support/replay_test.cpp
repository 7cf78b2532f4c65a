// Replays a fuzz target's seed corpus and every crashing input kept for it
// through the same LLVMFuzzerTestOneInput the fuzzer drives, so a parser fault
// that was found once fails the suite until it is mended (and under the
// sanitizer suites, any memory or UB fault on these inputs is reported).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Each replay program names its target, its seed program (empty when it has
// none) and its folder of kept inputs in a small source of its own, so this
// file is compiled once for all of them.
namespace kestra::fuzz {
extern const char kReplayName[];
extern const char kReplaySeedsProgram[];
extern const char kReplayRegressions[];
}  // namespace kestra::fuzz

namespace {

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void Replay(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  std::string bytes;
  ASSERT_TRUE(platform::fs::ReadWholeFile(file.string(), bytes));
  EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size()));
}

}  // namespace

TEST(FuzzReplay, SeedCorpus) {
  const std::string program = kestra::fuzz::kReplaySeedsProgram;
  if (program.empty()) GTEST_SKIP() << kestra::fuzz::kReplayName << " has no seed program";
  kestra::test::TempDir dir;
  platform::process::StartOptions options;
  options.hidden = false;  // its complaints reach the test's output
  const auto pid = platform::process::Start({program, dir.path()}, options);
  ASSERT_TRUE(pid.has_value()) << program;
  ASSERT_EQ(0, platform::process::Wait(*pid, -1).value_or(-1)) << program << " " << dir.path();
  auto files = FilesIn(dir.path());
  ASSERT_FALSE(files.empty()) << "the seed program wrote nothing";
  for (const auto& file : files) Replay(file);
}

TEST(FuzzReplay, KeptCrashingInputs) {
  auto files = FilesIn(kestra::fuzz::kReplayRegressions);
  if (files.empty()) GTEST_SKIP() << "no crashing input kept for " << kestra::fuzz::kReplayName;
  for (const auto& file : files) Replay(file);
}
