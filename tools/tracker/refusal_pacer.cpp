#include "tools/tracker/refusal_pacer.h"

namespace kestra::tracker {

bool RefusalPacer::Allow(std::uint32_t ip, std::uint64_t now_ms) {
  // Fibonacci hashing: the top bits of the product spread every part of the
  // address over the table.
  static_assert(kRefusalSlots == 1u << 12);
  Slot& slot = slots_[static_cast<std::uint32_t>(ip * 2654435769u) >> 20];
  if (slot.used && now_ms - slot.last_ms < interval_ms_) return false;
  slot.used = true;
  slot.last_ms = now_ms;
  return true;
}

}  // namespace kestra::tracker
