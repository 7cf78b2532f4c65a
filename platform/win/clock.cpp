#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace platform::clock {

std::uint32_t TickCount() { return static_cast<std::uint32_t>(GetTickCount64()); }

std::uint64_t SteadyMs() { return GetTickCount64(); }

void SleepMs(std::uint32_t ms) { Sleep(ms); }

LocalTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace platform::clock
