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

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace platform::clock
