#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace platform::clock {

// The performance counter rather than GetTickCount64, whose value moves in
// steps of the timer interrupt (about 16 ms): a 20 ms sleep must read as at
// least 20 ms.
std::uint64_t SteadyMs() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto count = static_cast<std::uint64_t>(now.QuadPart);
  return count / frequency * 1000 + count % frequency * 1000 / frequency;
}

std::uint32_t TickCount() { return static_cast<std::uint32_t>(SteadyMs()); }

void SleepMs(std::uint32_t ms) { Sleep(ms); }

LocalTime LocalTimeOf(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  struct tm tm_local {};
  if (localtime_s(&tm_local, &t) != 0) return {};  // before 1970 on Windows
  return LocalTime{tm_local.tm_year + 1900, tm_local.tm_mon + 1, tm_local.tm_mday,
                   tm_local.tm_hour,        tm_local.tm_min,     tm_local.tm_sec};
}

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace platform::clock
