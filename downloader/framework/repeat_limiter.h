// Keeps a line that repeats from flooding the log: per call site (the
// address of its format text), at most kLogRepeatLines lines in every window
// of kLogRepeatWindowMs; the lines left out are counted and told once the
// next window lets the call site through again.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace zelt::log {

inline constexpr std::uint64_t kLogRepeatWindowMs = 10000;
inline constexpr std::uint32_t kLogRepeatLines = 50;
// Call sites tracked at most; past that the table starts afresh.
inline constexpr std::size_t kLogRepeatSites = 4096;

class RepeatLimiter {
 public:
  // True when the line of the site may go out at now_ms; left_out is then
  // the number of its lines dropped since it last went out.
  bool Allow(const void* site, std::uint64_t now_ms, std::uint32_t& left_out);

 private:
  struct Site {
    std::uint64_t window_start = 0;
    std::uint32_t lines = 0;
    std::uint32_t dropped = 0;
  };
  std::unordered_map<const void*, Site> sites_;
};

}  // namespace zelt::log
