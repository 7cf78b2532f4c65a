// What kestra-tracker does once asked to end (SIGTERM, SIGINT): it has
// stopped reading datagrams; the statistics rows still waiting get a bounded
// try to reach the database, and the tracker says what came of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "platform/clock.h"
#include "tools/tracker/limits.h"

namespace kestra::tracker {

struct StopReport {
  std::size_t written = 0;
  std::size_t left = 0;     // still waiting when the time ran out: lost
  std::size_t dropped = 0;  // dropped earlier, the queue being full
};

// Rows: anything with Flush(std::size_t* written), pending() and dropped(),
// as the statistics databases have. Tries every kStopRetryMs until nothing
// waits or kStopFlushMs have passed on the clock.
template <typename Rows>
StopReport WriteWaitingRows(Rows& rows, const std::function<std::uint64_t()>& clock_ms) {
  StopReport report;
  const std::uint64_t give_up = clock_ms() + kStopFlushMs;
  while (rows.pending() > 0) {
    std::size_t written = 0;
    rows.Flush(&written);
    report.written += written;
    if (rows.pending() == 0 || clock_ms() >= give_up) break;
    platform::clock::SleepMs(static_cast<std::uint32_t>(kStopRetryMs));
  }
  report.left = rows.pending();
  report.dropped = rows.dropped();
  return report;
}

}  // namespace kestra::tracker
