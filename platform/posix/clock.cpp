/*
 * Reads the monotonic clock in milliseconds, sleeps, and turns Unix seconds into local calendar
 * fields.
 */
#include "platform/clock.h"

#include <ctime>
#include <time.h>

namespace platform::clock {

std::uint64_t SteadyMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Sub-millisecond nanoseconds are dropped: 5 s and 999999 ns give 5000 ms.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

// Keeps the low 32 bits, so the value wraps about every 49.7 days.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(SteadyMs()); }

void SleepMs(std::uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the unslept remainder back into ts, so an interrupted sleep resumes for only
  // the time left.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

LocalTime LocalTimeOf(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  struct tm tm_local {};
  // A time that localtime_r cannot convert yields a default LocalTime.
  if (localtime_r(&t, &tm_local) == nullptr) return {};
  LocalTime lt;
  lt.year = tm_local.tm_year + 1900;
  lt.month = tm_local.tm_mon + 1;
  lt.day = tm_local.tm_mday;
  lt.hour = tm_local.tm_hour;
  lt.minute = tm_local.tm_min;
  lt.second = tm_local.tm_sec;
  return lt;
}

LocalTime Now() { return LocalTimeOf(UnixSeconds()); }

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace platform::clock
