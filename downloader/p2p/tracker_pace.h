// How often the tracker client may log in, and how much of what its tracker
// sends unasked it takes. A core that logs in again the moment it is refused
// turns one full tracker into a flood of Logins; a core that takes every list
// of peers that seems to come from its tracker opens connections wherever a
// forger points it. Both bounds live here, driven by the tick the caller
// passes, so that tests can walk them without waiting.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace zelt {

// The wait before logging in again starts at a second and doubles up to a
// minute; each wait is drawn within a quarter of its step on either side, but
// never below the first step nor above the last, so that cores refused
// together do not come back together. Every wait is at least a second: one
// core sends at most one Login per second on average, whatever happens.
inline constexpr std::uint32_t kLoginRetryFirstMs = 1000;
inline constexpr std::uint32_t kLoginRetryMaxMs = 60000;

// A tracker's list of peers is taken only as the answer to a request of ours:
// at most one per RequestPeerInfo sent, unused answers not saved up.
inline constexpr std::uint32_t kPeerAnswersPerRequest = 1;
// Hole punches come when another member could not reach us, so they are not
// asked for; they are taken at one a second on average, a few together.
inline constexpr std::uint32_t kHolepunchIntervalMs = 1000;
inline constexpr std::uint32_t kHolepunchBurst = 4;

// When the next Login is due. Every Login sent arms the next one (a tracker
// that never answers is asked again); an acceptance disarms it and starts
// the ladder again; losing an accepted login arms it from the first step.
class LoginBackoff {
 public:
  using Random = std::function<std::uint32_t()>;
  explicit LoginBackoff(Random random);

  // A Login went out at now: the next is due one wait later, and the step
  // after that doubles.
  void OnLoginSent(std::uint32_t now);
  // The login was accepted: nothing is due.
  void OnAccepted();
  // The accepted login ended (refused, or the socket failed) at now: a Login
  // is due one wait later, unless one already is.
  void OnLost(std::uint32_t now);

  bool pending() const { return pending_; }
  bool Due(std::uint32_t now) const { return pending_ && platform::clock::TickReached(now, due_at_); }
  std::uint32_t due_at() const { return due_at_; }
  // The step the next wait is drawn around.
  std::uint32_t step_ms() const { return step_ms_; }

  // The step lies within the ladder's ends.
  void CheckInvariant() const;

 private:
  void Arm(std::uint32_t now);

  Random random_;
  bool pending_ = false;
  std::uint32_t due_at_ = 0;
  std::uint32_t step_ms_ = kLoginRetryFirstMs;
};

// Which of the tracker's unasked messages are taken (each is already known to
// come from the current tracker's address and port).
class TrackerNewsGate {
 public:
  // A new login: nothing asked yet, a full allowance of hole punches.
  void Reset(std::uint32_t now);
  // A RequestPeerInfo went out.
  void OnPeersAsked();
  // A NewPeers arrived: true when it answers a request not yet answered.
  bool TakePeers();
  // A Holepunch arrived at now: true while the allowance lasts.
  bool TakeHolepunch(std::uint32_t now);

 private:
  std::uint32_t answers_owed_ = 0;
  std::uint32_t punches_left_ = kHolepunchBurst;
  std::uint32_t refilled_at_ = 0;
};

}  // namespace zelt
