// What the core remembers about remote peers across links, so that a host
// cannot take the peer port with idle or reconnecting connections:
//
//  - strikes per remote IP: a corrupt block, a link that only refused our
//    requests (FAIL or BUSY), a request left unanswered, a handshake never
//    completed. Strikes decay with time; an IP whose strikes reach the
//    threshold is refused for a while, whatever its source port, both ways;
//  - connection attempts per address (IP and port): after a failed attempt
//    (no connect, or no handshake) the next waits a retry interval, and an
//    address that keeps failing is forgotten for a longer while;
//  - the number of links per remote IP.
//
// Our own address is exempt from strikes and from the link limit: several
// cores on one host (a player's second client, a test swarm on loopback)
// reach each other from it, and nothing else can use it. A corrupt sender
// there is still refused by its exact address (the user manager's own list).
//
//  - one memory budget for the partial frames of all links together
//    (PartialFrameBudget below).
//
// The guard owns no clock: every call takes the tick count (milliseconds,
// 32-bit, wrapping), so tests drive it step by step. Its tables are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zelt {

// Why an IP gets strikes; the weights are in PeerGuardLimits.
enum class Strike {
  kCorruptBlock,     // a block that failed its MD5
  kRefusedRequests,  // a link that ended on FAIL or BUSY without delivering a block
  kStalledRequest,   // a request left unanswered until its time-out
  kNoHandshake,      // a link that did not complete its handshake in time
};

// For the log.
const char* StrikeName(Strike why);

struct PeerGuardLimits {
  // A link that has not completed the version handshake by then is closed.
  std::uint32_t handshake_ms = 10000;
  // Links per remote IP (incoming and outgoing together).
  std::uint32_t links_per_ip = 4;
  // Strike points: refusal at the threshold; one point decays per interval.
  std::uint32_t strike_threshold = 8;
  std::uint32_t strike_decay_ms = 30000;
  std::uint32_t refuse_ms = 300000;
  std::uint32_t weight_corrupt = 8;
  std::uint32_t weight_refused_requests = 2;
  std::uint32_t weight_stalled = 4;
  std::uint32_t weight_no_handshake = 2;
  // Connection attempts to one address: after a failure the next one waits
  // this long; after this many failures in a row the address is forgotten
  // (no attempt, its records dropped) for forget_ms.
  std::uint32_t connect_retry_ms = 30000;
  std::uint32_t connect_failures_to_forget = 3;
  std::uint32_t forget_ms = 600000;
  // Entries of each table; the stalest goes first when full.
  std::size_t max_entries = 4096;
};

class PeerGuard {
 public:
  explicit PeerGuard(PeerGuardLimits limits = {}) : limits_(limits) {}

  const PeerGuardLimits& limits() const { return limits_; }
  void set_links_per_ip(std::uint32_t n) { limits_.links_per_ip = n; }
  // Our own address (exempt from strikes and the per-IP link limit); 0: none.
  void set_own_ip(std::uint32_t ip) { own_ip_ = ip; }

  // --- strikes
  // Adds the strike's weight to the IP; true when the IP is refused from
  // now on (it reached the threshold with this strike).
  bool AddStrike(std::uint32_t ip, Strike why, std::uint32_t now);
  bool IsRefused(std::uint32_t ip, std::uint32_t now) const;
  // Current points of the IP (after decay).
  std::uint32_t Points(std::uint32_t ip, std::uint32_t now) const;

  // --- links per IP
  // A new link with the IP may open while `open` links with it exist.
  bool AdmitsLink(std::uint32_t ip, std::size_t open) const;

  // --- connection attempts per address
  // An attempt to ip:port may start now.
  bool MayConnect(std::uint32_t ip, std::uint16_t port, std::uint32_t now) const;
  // The address is forgotten (it kept failing): its records are dropped.
  bool IsForgotten(std::uint32_t ip, std::uint16_t port, std::uint32_t now) const;
  // An attempt ended without a completed handshake.
  void ConnectFailed(std::uint32_t ip, std::uint16_t port, std::uint32_t now);
  // The handshake completed: the address starts over.
  void ConnectSucceeded(std::uint32_t ip, std::uint16_t port);

  std::size_t strike_entries() const { return strikes_.size(); }
  std::size_t attempt_entries() const { return attempts_.size(); }

  // Tables within their bound; refusals only where the points reached the
  // threshold; a failure count only with a failure time.
  void CheckInvariant() const;

 private:
  struct IpRecord {
    std::uint64_t milli_points = 0;  // thousandths of a point, as of `at`
    std::uint32_t at = 0;
    bool refused = false;
    std::uint32_t refused_at = 0;
  };
  struct AttemptRecord {
    std::uint32_t failures = 0;  // in a row
    std::uint32_t last_failure = 0;
  };
  using Endpoint = std::pair<std::uint32_t, std::uint16_t>;

  std::uint32_t Weight(Strike why) const;
  std::uint64_t DecayedMilli(const IpRecord& r, std::uint32_t now) const;
  bool RefusalRunning(const IpRecord& r, std::uint32_t now) const;
  void MakeRoomForStrike(std::uint32_t now);
  void MakeRoomForAttempt(std::uint32_t now);

  PeerGuardLimits limits_;
  std::uint32_t own_ip_ = 0;
  std::map<std::uint32_t, IpRecord> strikes_;
  std::map<Endpoint, AttemptRecord> attempts_;
};

// The bytes that the links' partial frames hold, together. A link reports
// its partial frame after every read; beyond the budget the link holding the
// largest one is named to be dropped, since one link can hold up to a whole
// message (2 MiB) and many links together would take memory without bound.
class PartialFrameBudget {
 public:
  using Key = const void*;
  explicit PartialFrameBudget(std::size_t budget) : budget_(budget) {}

  // The link now holds `bytes` of a partial frame (0: none, or gone).
  void Set(Key link, std::size_t bytes);
  std::size_t total() const { return total_; }
  std::size_t budget() const { return budget_; }
  bool Over() const { return total_ > budget_; }
  // The link with the largest partial frame; nothing when none holds any.
  std::optional<Key> Largest() const;

  void CheckInvariant() const;

 private:
  std::size_t budget_;
  std::size_t total_ = 0;
  std::map<Key, std::size_t> held_;  // only links holding some bytes
};

}  // namespace zelt
