// How often kestra-tracker answers a Login with LoginRefuse: at most once per
// interval to one source address, whatever its port, and at most once per
// interval to each slot of a fixed table that addresses share by hash, so
// that refusals to forged sources stay bounded too. A Login beyond that gets
// no answer. The table never grows.
#pragma once

#include <array>
#include <cstdint>

#include "tools/tracker/limits.h"

namespace kestra::tracker {

class RefusalPacer {
 public:
  explicit RefusalPacer(std::uint64_t interval_ms = kRefusalIntervalMs) : interval_ms_(interval_ms) {}
  // True when a refusal may go to ip now (and counts it).
  bool Allow(std::uint32_t ip, std::uint64_t now_ms);

 private:
  struct Slot {
    bool used = false;
    std::uint64_t last_ms = 0;
  };
  std::uint64_t interval_ms_;
  std::array<Slot, kRefusalSlots> slots_{};
};

}  // namespace kestra::tracker
