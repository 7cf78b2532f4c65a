/*
 * Reads the stall period from the environment and tracks the best verified byte count and when it
 * last grew.
 */
#include "downloader/p2p/progress_watch.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zelt {

std::uint32_t NoProgressSecondsFromEnvironment() {
  const char* text = std::getenv(kNoProgressVariable);
  if (text == nullptr) return kNoProgressSeconds;
  std::uint32_t value = 0;
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, value);
  // The whole text must be digits in range, so "12s", "0" or "1000" all fall back to the default.
  if (error != std::errc() || at != end || value == 0 || value > kNoProgressSeconds) return kNoProgressSeconds;
  return value;
}

bool ProgressWatch::Stalled(std::uint64_t now_ms, std::uint64_t verified_bytes) {
  if (!started_ || verified_bytes > best_bytes_) {
    started_ = true;
    best_bytes_ = verified_bytes;
    last_ms_ = now_ms;
    return false;
  }
  // fired_ latches, so a stall is reported once. Later growth resets the clock but not fired_.
  if (fired_ || now_ms - last_ms_ < period_ms_) return false;
  fired_ = true;
  return true;
}

}  // namespace zelt
