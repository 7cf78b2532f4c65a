/*
 * Counts each call site's lines in windows of kLogRepeatWindowMs and hands the dropped count to
 * the next line let through.
 */
#include "downloader/framework/repeat_limiter.h"

namespace zelt::log {

bool RepeatLimiter::Allow(const void* site, std::uint64_t now_ms, std::uint32_t& left_out) {
  left_out = 0;
  // A new site arriving at a full table empties the table, so every site's count starts again.
  if (sites_.size() >= kLogRepeatSites && sites_.find(site) == sites_.end()) sites_.clear();
  Site& s = sites_[site];
  if (s.lines == 0 || now_ms - s.window_start >= kLogRepeatWindowMs) {
    s.window_start = now_ms;
    s.lines = 0;
  }
  if (s.lines >= kLogRepeatLines) {
    if (s.dropped < UINT32_MAX) ++s.dropped;
    return false;
  }
  ++s.lines;
  left_out = s.dropped;
  s.dropped = 0;
  return true;
}

}  // namespace zelt::log
