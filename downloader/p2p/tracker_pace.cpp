/*
 * Implements the two paces of the tracker client. LoginBackoff draws the wait before the next
 * Login from a step that doubles on each Login sent and drops back to the first step on
 * acceptance. TrackerNewsGate accepts a NewPeers only against an outstanding request and accepts
 * hole punches from a token bucket refilled by elapsed ticks. Both take the current tick from the
 * caller.
 */
#include "downloader/p2p/tracker_pace.h"

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {

// ---------------------------------------------------------------- logins

LoginBackoff::LoginBackoff(Random random) : random_(std::move(random)) {
  if (!random_) random_ = [] { return static_cast<std::uint32_t>(std::rand()); };
}

void LoginBackoff::CheckInvariant() const {
  KESTRA_INVARIANT(step_ms_ >= kLoginRetryFirstMs && step_ms_ <= kLoginRetryMaxMs, "step off the ladder");
}

void LoginBackoff::Arm(std::uint32_t now) {
  // Example: at the first step of 1000 the bounds are max(1000, 750) = 1000 and min(60000, 1250) =
  // 1250, so the wait falls in 1000..1250 and the step becomes 2000. At the last step the bounds
  // are 45000..60000.
  const std::uint32_t lo = std::max(kLoginRetryFirstMs, step_ms_ - step_ms_ / 4);
  const std::uint32_t hi = std::min(kLoginRetryMaxMs, step_ms_ + step_ms_ / 4);
  const std::uint32_t wait = lo + random_() % (hi - lo + 1);
  pending_ = true;
  due_at_ = now + wait;  // wraps with the tick; compared by TickReached
  step_ms_ = std::min(kLoginRetryMaxMs, step_ms_ * 2);
}

void LoginBackoff::OnLoginSent(std::uint32_t now) {
  KESTRA_INVARIANT_CHECK;
  Arm(now);
}

void LoginBackoff::OnAccepted() {
  KESTRA_INVARIANT_CHECK;
  pending_ = false;
  step_ms_ = kLoginRetryFirstMs;
}

void LoginBackoff::OnLost(std::uint32_t now) {
  KESTRA_INVARIANT_CHECK;
  // A Login already due keeps its own time, so a loss does not push it later.
  if (!pending_) Arm(now);
}

// ---------------------------------------------------------------- news

void TrackerNewsGate::Reset(std::uint32_t now) {
  answers_owed_ = 0;
  punches_left_ = kHolepunchBurst;
  refilled_at_ = now;
}

void TrackerNewsGate::OnPeersAsked() { answers_owed_ = kPeerAnswersPerRequest; }

bool TrackerNewsGate::TakePeers() {
  if (answers_owed_ == 0) return false;
  --answers_owed_;
  return true;
}

bool TrackerNewsGate::TakeHolepunch(std::uint32_t now) {
  // Whole intervals since the last refill each give one back, up to the burst.
  const std::uint32_t earned = platform::clock::TicksSince(refilled_at_, now) / kHolepunchIntervalMs;
  if (earned > 0) {
    // Only whole intervals count, and refilled_at_ moves forward by exactly those intervals so
    // that a part interval carries over. For example, 2500 ms adds 2 punches and leaves 500 ms
    // toward the next one.
    punches_left_ = std::min(kHolepunchBurst, punches_left_ + std::min(earned, kHolepunchBurst));
    refilled_at_ += earned * kHolepunchIntervalMs;
  }
  if (punches_left_ == 0) return false;
  --punches_left_;
  return true;
}

}  // namespace zelt
