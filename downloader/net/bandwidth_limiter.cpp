/*
 * Keeps a byte quota per window on the tick clock, with windows aligned to multiples of their
 * length. Every call first rolls the window for the given tick, then refills the quota and records
 * the rate the finished window carried.
 */
#include "downloader/net/bandwidth_limiter.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {

BandwidthLimiter::BandwidthLimiter(std::uint32_t rate, std::uint32_t window_ms)
    : window_ms_(window_ms == 0 ? kLimiterWindowMs : window_ms), rate_(rate) {
  remaining_ = Quota();
}

std::uint64_t BandwidthLimiter::Quota() const {
  if (rate_ == kUnlimited) return UINT64_MAX;
  // Example: 1000 B/s over a 2000 ms window gives a quota of 2000 bytes.
  return static_cast<std::uint64_t>(rate_) * window_ms_ / 1000;
}

void BandwidthLimiter::CheckInvariant() const {
  KESTRA_INVARIANT(window_ms_ > 0, "empty window");
  KESTRA_INVARIANT(rate_ == kUnlimited || remaining_ <= Quota(), "more left than the window's quota");
  KESTRA_INVARIANT(!started_ || window_start_ % window_ms_ == 0, "window off its grid");
}

void BandwidthLimiter::Roll(std::uint32_t now) {
  // Aligns the window to the grid. With a 2000 ms window, tick 5300 falls in the window that
  // starts at 4000.
  std::uint32_t start = now - now % window_ms_;
  if (!started_) {
    started_ = true;
    window_start_ = start;
    remaining_ = Quota();
    used_ = 0;
    return;
  }
  std::uint32_t since = platform::clock::TicksSince(window_start_, now);
  if (since < window_ms_) return;
  // The rate is measured only when the ended window is directly followed by the new one. For
  // example, 4000 bytes used in 2000 ms gives 2000 B/s. A gap of two windows or more gives 0.
  measured_ = since < 2 * window_ms_ ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                           used_ * 1000 / window_ms_, UINT32_MAX))
                                     : 0;
  window_start_ = start;
  remaining_ = Quota();
  used_ = 0;
}

void BandwidthLimiter::SetRate(std::uint32_t bytes_per_second, std::uint32_t now) {
  KESTRA_INVARIANT_CHECK;
  Roll(now);
  if (bytes_per_second == rate_) return;
  std::uint64_t old_quota = Quota();
  rate_ = bytes_per_second;
  std::uint64_t new_quota = Quota();
  // When either side of the change is unlimited, the remainder is rebuilt from the bytes already
  // used in this window.
  if (old_quota == UINT64_MAX || new_quota == UINT64_MAX) {
    remaining_ = new_quota == UINT64_MAX ? UINT64_MAX : (used_ >= new_quota ? 0 : new_quota - used_);
  } else if (new_quota >= old_quota) {
    remaining_ += new_quota - old_quota;
  } else {
    std::uint64_t drop = old_quota - new_quota;
    // Example: the quota falls from 2000 to 1200 with 500 left, so the remainder drops by 800 and
    // ends at 0.
    remaining_ = remaining_ > drop ? remaining_ - drop : 0;
  }
  remaining_ = std::min(remaining_, new_quota);
}

std::uint64_t BandwidthLimiter::Remaining(std::uint32_t now) {
  Roll(now);
  return remaining_;
}

void BandwidthLimiter::Consume(std::uint64_t bytes, std::uint32_t now) {
  KESTRA_INVARIANT_CHECK;
  Roll(now);
  used_ += bytes;
  if (remaining_ != UINT64_MAX) remaining_ = remaining_ > bytes ? remaining_ - bytes : 0;
}

std::uint32_t BandwidthLimiter::MeasuredRate(std::uint32_t now) {
  Roll(now);
  if (platform::clock::TicksSince(window_start_, now) >= 2 * window_ms_) return 0;
  return measured_;
}

}  // namespace zelt
