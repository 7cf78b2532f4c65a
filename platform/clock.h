// Time.
#pragma once

#include <cstdint>

namespace platform::clock {

// Milliseconds since an arbitrary start, 32 bits, wrapping like the system's
// tick count; differences are taken as unsigned.
std::uint32_t TickCount();

// Tick values wrap every 49.7 days, so they are compared by their signed
// distance: a time at most 2^31 - 1 ms ahead of or behind another is read as
// such across the wrap. Deadlines are therefore stored as now + interval,
// wrapping with the tick, and every interval stays below kMaxTickIntervalMs.
inline constexpr std::uint32_t kMaxTickIntervalMs = 0x7FFFFFFFu;
// now is at or after at.
constexpr bool TickReached(std::uint32_t now, std::uint32_t at) {
  return static_cast<std::int32_t>(now - at) >= 0;
}
// now is after at.
constexpr bool TickPassed(std::uint32_t now, std::uint32_t at) {
  return static_cast<std::int32_t>(now - at) > 0;
}
// Milliseconds from then to now, then being in the past. A time kept while
// nobody looks at it (the last of something done now and then) is measured
// this way rather than turned into a deadline: it reads right for 49.7
// days, where a deadline left behind would seem ahead after 24.8.
constexpr std::uint32_t TicksSince(std::uint32_t then, std::uint32_t now) { return now - then; }
// Milliseconds on a steady clock, 64 bits (never wraps).
std::uint64_t SteadyMs();
void SleepMs(std::uint32_t ms);

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime Now();
// The local time of a moment given in seconds since 1970; all zero when the
// system cannot tell it.
LocalTime LocalTimeOf(std::int64_t unix_seconds);
// Seconds since 1970 (the C time()).
std::int64_t UnixSeconds();

}  // namespace platform::clock
