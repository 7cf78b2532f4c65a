/*
 * Keeps the bounded tables behind the peer guard: per-IP strikes in thousandths of a point that
 * decay over time and start a refusal window at a threshold, and per-address connect failures that
 * pace retries and, past a count, forget the address for a while. Both tables evict their least
 * useful entry before adding one beyond max_entries. Times are poller ticks compared only through
 * TicksSince, so a wrap of the counter does not reorder them. Our own IP is exempt from strikes
 * and from the per-IP link limit. PartialFrameBudget keeps per-link byte counts together with a
 * running total.
 */
#include "downloader/p2p/peer_guard.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {

namespace {
// Points are kept in thousandths so that decay smaller than a whole point still counts: with
// strike_decay_ms 10000, an elapsed 2500 ms removes 250.
constexpr std::uint64_t kMilli = 1000;
}  // namespace

// ---------------------------------------------------------------- strikes

const char* StrikeName(Strike why) {
  switch (why) {
    case Strike::kCorruptBlock:
      return "corrupt block";
    case Strike::kRefusedRequests:
      return "refused requests";
    case Strike::kStalledRequest:
      return "stalled request";
    case Strike::kNoHandshake:
      return "no handshake";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::uint32_t PeerGuard::Weight(Strike why) const {
  switch (why) {
    case Strike::kCorruptBlock:
      return limits_.weight_corrupt;
    case Strike::kRefusedRequests:
      return limits_.weight_refused_requests;
    case Strike::kStalledRequest:
      return limits_.weight_stalled;
    case Strike::kNoHandshake:
      return limits_.weight_no_handshake;
  }
  return 0;
}

std::uint64_t PeerGuard::DecayedMilli(const IpRecord& r, std::uint32_t now) const {
  const std::uint64_t elapsed = platform::clock::TicksSince(r.at, now);
  // Decay is linear and a decay time of 0 clears all points at once. Example: 3000 milli-points,
  // decay time 60000 ms, 30000 ms elapsed gives 500 of decay, leaving 2500.
  const std::uint64_t decay = limits_.strike_decay_ms == 0 ? r.milli_points : elapsed * kMilli / limits_.strike_decay_ms;
  return r.milli_points > decay ? r.milli_points - decay : 0;
}

bool PeerGuard::RefusalRunning(const IpRecord& r, std::uint32_t now) const {
  return r.refused && platform::clock::TicksSince(r.refused_at, now) < limits_.refuse_ms;
}

void PeerGuard::MakeRoomForStrike(std::uint32_t now) {
  // With max_entries 0 the table is emptied, and the entry added next leaves it at one, which the
  // invariant allows.
  while (!strikes_.empty() && strikes_.size() >= limits_.max_entries) {
    // The entry that matters least: no refusal running, fewest points; among
    // running refusals, the one that ends first.
    auto victim = strikes_.begin();
    auto rank = [&](const IpRecord& r) {
      const bool running = RefusalRunning(r, now);
      const std::uint64_t age = platform::clock::TicksSince(r.refused_at, now);
      // Pairs compare lexicographically, so entries without a running refusal go first, fewest
      // points first. Among running refusals, UINT64_MAX minus the age makes the oldest refusal,
      // which ends first, the smallest.
      return std::make_pair(running ? 1 : 0, running ? UINT64_MAX - age : DecayedMilli(r, now));
    };
    for (auto it = strikes_.begin(); it != strikes_.end(); ++it) {
      if (rank(it->second) < rank(victim->second)) victim = it;
    }
    strikes_.erase(victim);
  }
}

bool PeerGuard::AddStrike(std::uint32_t ip, Strike why, std::uint32_t now) {
  KESTRA_INVARIANT_CHECK;
  if (own_ip_ != 0 && ip == own_ip_) return false;
  auto it = strikes_.find(ip);
  if (it == strikes_.end()) {
    MakeRoomForStrike(now);
    it = strikes_.emplace(ip, IpRecord{0, now, false, 0}).first;
  }
  IpRecord& r = it->second;
  // Decay is applied before the new weight is added, and the time is moved forward so the same
  // span never decays twice.
  r.milli_points = DecayedMilli(r, now) + std::uint64_t{Weight(why)} * kMilli;
  r.at = now;
  if (RefusalRunning(r, now)) return false;
  r.refused = false;
  // Example, ignoring decay: threshold 10 and weight 4 give 4000, 8000, then 12000 at the third
  // strike, which starts the refusal.
  if (r.milli_points < std::uint64_t{limits_.strike_threshold} * kMilli) return false;
  r.refused = true;
  r.refused_at = now;
  return true;
}

bool PeerGuard::IsRefused(std::uint32_t ip, std::uint32_t now) const {
  auto it = strikes_.find(ip);
  return it != strikes_.end() && RefusalRunning(it->second, now);
}

std::uint32_t PeerGuard::Points(std::uint32_t ip, std::uint32_t now) const {
  auto it = strikes_.find(ip);
  if (it == strikes_.end()) return 0;
  // Whole points, rounded down.
  return static_cast<std::uint32_t>(DecayedMilli(it->second, now) / kMilli);
}

// ---------------------------------------------------------------- links per IP

bool PeerGuard::AdmitsLink(std::uint32_t ip, std::size_t open) const {
  if (own_ip_ != 0 && ip == own_ip_) return true;
  // A limit of 0 means no limit. open counts the existing links, so with a limit of 3 a fourth is
  // refused.
  if (limits_.links_per_ip == 0) return true;
  return open < limits_.links_per_ip;
}

// ---------------------------------------------------------------- attempts

bool PeerGuard::IsForgotten(std::uint32_t ip, std::uint16_t port, std::uint32_t now) const {
  auto it = attempts_.find({ip, port});
  if (it == attempts_.end()) return false;
  const AttemptRecord& r = it->second;
  // Forgetting lasts forget_ms after the latest failure; after that only the retry pacing applies.
  return r.failures >= limits_.connect_failures_to_forget &&
         platform::clock::TicksSince(r.last_failure, now) < limits_.forget_ms;
}

bool PeerGuard::MayConnect(std::uint32_t ip, std::uint16_t port, std::uint32_t now) const {
  if (IsForgotten(ip, port, now)) return false;
  auto it = attempts_.find({ip, port});
  // An address never attempted, or without a recorded failure, may be tried at once.
  if (it == attempts_.end() || it->second.failures == 0) return true;
  return platform::clock::TicksSince(it->second.last_failure, now) >= limits_.connect_retry_ms;
}

void PeerGuard::MakeRoomForAttempt(std::uint32_t now) {
  while (!attempts_.empty() && attempts_.size() >= limits_.max_entries) {
    auto victim = attempts_.begin();
    for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
      // The record whose last failure lies furthest back goes.
      if (platform::clock::TicksSince(it->second.last_failure, now) >
          platform::clock::TicksSince(victim->second.last_failure, now)) {
        victim = it;
      }
    }
    attempts_.erase(victim);
  }
}

void PeerGuard::ConnectFailed(std::uint32_t ip, std::uint16_t port, std::uint32_t now) {
  KESTRA_INVARIANT_CHECK;
  auto it = attempts_.find({ip, port});
  if (it == attempts_.end()) {
    MakeRoomForAttempt(now);
    it = attempts_.emplace(Endpoint{ip, port}, AttemptRecord{}).first;
  }
  // The counter saturates rather than wrapping back to zero.
  if (it->second.failures < UINT32_MAX) ++it->second.failures;
  it->second.last_failure = now;
}

// The whole record goes, so both the pacing and the forgetting start over.
void PeerGuard::ConnectSucceeded(std::uint32_t ip, std::uint16_t port) { attempts_.erase({ip, port}); }

void PeerGuard::CheckInvariant() const {
  KESTRA_INVARIANT(strikes_.size() <= std::max<std::size_t>(limits_.max_entries, 1), "strike table over its bound");
  KESTRA_INVARIANT(attempts_.size() <= std::max<std::size_t>(limits_.max_entries, 1), "attempt table over its bound");
  for (const auto& [ip, r] : attempts_) KESTRA_INVARIANT(r.failures > 0, "an attempt record without a failure");
}

// ---------------------------------------------------------------- partial frames

void PartialFrameBudget::Set(Key link, std::size_t bytes) {
  auto it = held_.find(link);
  const std::size_t old = it == held_.end() ? 0 : it->second;
  // The total moves by the difference: an entry going from 300 to 500 bytes adds 200.
  total_ = total_ - old + bytes;
  if (bytes == 0) {
    if (it != held_.end()) held_.erase(it);
  } else if (it == held_.end()) {
    held_.emplace(link, bytes);
  } else {
    it->second = bytes;
  }
}

std::optional<PartialFrameBudget::Key> PartialFrameBudget::Largest() const {
  std::optional<Key> largest;
  std::size_t most = 0;
  for (const auto& [key, bytes] : held_) {
    // The strict comparison keeps the first of equal entries in map order.
    if (bytes > most) {
      most = bytes;
      largest = key;
    }
  }
  return largest;
}

void PartialFrameBudget::CheckInvariant() const {
  std::size_t sum = 0;
  for (const auto& [key, bytes] : held_) {
    KESTRA_INVARIANT(bytes > 0, "an entry without bytes");
    sum += bytes;
  }
  KESTRA_INVARIANT(sum == total_, "total off the entries");
}

}  // namespace zelt
