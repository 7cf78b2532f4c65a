// The simulated players of the tracker load generator and the check of every
// answer they get.
//
// Players sit behind loopback addresses, a bounded number per address (the
// tracker's members-per-address), all the players of one address on one
// socket. A player waits for at most one answer at a time; a socket waits
// for at most one LoginAck at a time, since a LoginAck names nobody.
//
// Answers are hostile input like any other: a datagram of any length and
// content gives a verdict, never a crash, and never a look outside the
// roster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"

namespace kestra::bench {

// How many uids the roster can look up, from the first it is given on (a
// tracker hands them out in sequence, from 1 or, with Redis, from wherever
// its counter starts); a tracker naming one outside is wrong here.
inline constexpr std::int32_t kUidSpan = 1 << 25;
// Of which this many below the first uid the roster is given.
inline constexpr std::int32_t kUidsBelowFirst = 1 << 20;
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

enum class PlayerState : std::uint8_t {
  kOut,        // not logged in yet
  kIn,         // logged in: uid and token known
  kLoggingIn,  // a Login sent, its answer awaited
  kLost,       // a Login without answer: whether the tracker holds it is unknown
};

struct Player {
  std::int32_t uid = -1;
  std::uint32_t token = 0;
  // The uid of its login before the last: a list the tracker wrote before
  // that login reached it may still name it.
  std::int32_t previous_uid = -1;
  std::uint32_t socket = 0;  // index of its address
  std::uint32_t swarm = 0;
  std::uint16_t tcp_port = 0;
  std::uint8_t percent = 0;
  PlayerState state = PlayerState::kOut;
  bool reported = false;          // its 110 went out: the next message is a Login
  std::uint32_t awaiting = 0;     // the type whose answer is due, 0 for none
  std::int64_t sent_ns = 0;       // when that datagram went out
  std::uint32_t echo_length = 0;  // the length sent, for an echo
};

struct Place {
  platform::net::Address address;
  std::uint32_t first_player = 0;
  std::uint32_t players = 0;
  std::uint32_t login_pending = kNone;  // the player whose LoginAck is due
  std::uint32_t lost = 0;               // its players in PlayerState::kLost
};

enum class Verdict {
  kAnswered,  // the answer due, right in every field checked
  kWrong,     // a datagram nobody awaited, or one with a field wrong
  kRefused,   // LoginRefuse to a player awaiting a LoginAck
};

struct Checked {
  Verdict verdict = Verdict::kWrong;
  std::uint32_t player = kNone;  // whose answer it was (kAnswered, kRefused)
  std::int32_t uid = 0;          // a LoginAck's uid and token
  std::uint32_t token = 0;
  const char* why = "";          // for kWrong
};

// The swarm a player logs in to, by index.
zelt::tracker_msg::Digest SwarmDigest(std::uint32_t swarm);

class Roster {
 public:
  // Places of per_place players each, on consecutive loopback addresses
  // from first_ip; swarm_sizes[i] players in swarm i, in order.
  Roster(const std::vector<std::uint32_t>& swarm_sizes, std::uint32_t per_place, std::uint32_t first_ip);

  std::vector<Player>& players() { return players_; }
  const std::vector<Player>& players() const { return players_; }
  std::vector<Place>& places() { return places_; }
  const std::vector<Place>& places() const { return places_; }

  // The uid a player holds now (a LoginAck taken, or set for an echo); its
  // last one stays its previous uid.
  void SetUid(std::uint32_t player, std::int32_t uid, std::uint32_t token);
  // The player of a uid, its current or previous one; kNone when none.
  std::uint32_t PlayerOfUid(std::int32_t uid) const;
  // Whether the uid is one the roster can look up.
  bool InUidSpan(std::int32_t uid) const;
  // The place of an address, kNone when none.
  std::uint32_t PlaceOf(const platform::net::Address& address) const;
  // Counts of the swarm's players logged in (or logging in again) and lost.
  void CountIn(std::uint32_t swarm, int delta) { swarm_in_[swarm] += delta; }
  void CountLost(std::uint32_t swarm, int delta) { swarm_lost_[swarm] += delta; }

  // The answer of a kestra-tracker, received on the place's socket.
  Checked CheckTrackerAnswer(std::string_view datagram, std::uint32_t place) const;
  // The answer of an echo server: the datagram the player sent, unchanged
  // in header and length.
  Checked CheckEchoAnswer(std::string_view datagram, std::uint32_t place) const;

 private:
  Checked CheckNewPeers(std::string_view datagram, std::uint32_t place) const;
  // Whether the record is a member of the swarm as the roster knows it.
  bool KnownMember(const zelt::tracker_msg::PeerRecord& r, std::uint32_t swarm) const;
  // Asks the memory for the players a peer list names, all at once, before
  // KnownMember reads them one by one (at a million players each is a miss).
  void PrefetchNamed(const zelt::tracker_msg::NewPeers& np) const;

  std::vector<Player> players_;
  std::vector<Place> places_;
  std::vector<std::uint32_t> player_of_uid_;  // by uid - first_uid_
  std::int32_t first_uid_ = 0;                 // the span's first; 0 until a uid is given
  std::unordered_map<std::uint32_t, std::uint32_t> place_of_ip_;
  std::vector<std::int64_t> swarm_in_, swarm_lost_;
};

}  // namespace kestra::bench
