// Notices a download that no longer moves: when the verified bytes have not
// grown for the no-progress period, the download is given up. The period is
// long enough that the stall report of the statistics goes out first.
#pragma once

#include <cstdint>

namespace zelt {

inline constexpr std::uint32_t kNoProgressSeconds = 900;
// Tests shorten the period through this variable (whole seconds, at least 1);
// it is not meant for players' machines.
inline constexpr const char* kNoProgressVariable = "KESTRA_NO_PROGRESS_SECONDS";

// The period: the variable's value when it is a number of seconds in
// [1, kNoProgressSeconds], else kNoProgressSeconds.
std::uint32_t NoProgressSecondsFromEnvironment();

class ProgressWatch {
 public:
  explicit ProgressWatch(std::uint64_t period_ms) : period_ms_(period_ms) {}

  // Fed on every turn with the steady time and the verified bytes; true once,
  // on the first turn that finds no growth for the whole period.
  bool Stalled(std::uint64_t now_ms, std::uint64_t verified_bytes);

 private:
  std::uint64_t period_ms_;
  bool started_ = false;
  bool fired_ = false;
  std::uint64_t last_ms_ = 0;
  std::uint64_t best_bytes_ = 0;
};

}  // namespace zelt
