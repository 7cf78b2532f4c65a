// The total time one HTTP request may take, in both programs: the bytes it
// asks for at a floor rate, never less than a minimum, so that a server that
// trickles cannot hold a request (or the program's end) for ever, while a
// slow but honest transfer of a large body is never cut.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kestra::http {

inline constexpr std::uint32_t kFloorBytesPerSecond = 1024;
inline constexpr std::uint32_t kMinTotalMs = 30000;

// Milliseconds granted for bytes at floor_rate bytes per second (a rate of 0
// counts as 1), at least min_ms.
constexpr std::uint64_t TotalBudgetMs(std::uint64_t bytes, std::uint32_t min_ms = kMinTotalMs,
                                      std::uint32_t floor_rate = kFloorBytesPerSecond) {
  const std::uint64_t rate = floor_rate == 0 ? 1 : floor_rate;
  const std::uint64_t need = bytes / rate * 1000 + (bytes % rate) * 1000 / rate;
  return std::max<std::uint64_t>(need, min_ms);
}

}  // namespace kestra::http
