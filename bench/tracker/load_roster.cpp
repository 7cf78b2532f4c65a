/*
 * Builds the load generator's roster of simulated players and judges each datagram a tracker or
 * echo server sends back to them. The constructor packs players into places, one loopback address
 * each, and fills the ip-to-place map. SetUid keeps a uid-indexed table that maps a player's
 * current and previous uids back to the player. CheckTrackerAnswer and CheckEchoAnswer read only
 * this state. CheckNewPeers checks a peer list's count against the per-swarm counters, which the
 * caller keeps up to date through CountIn and CountLost, and checks each record through
 * KnownMember.
 */
#include "bench/tracker/load_roster.h"

#include <algorithm>

namespace kestra::bench {

namespace tm = zelt::tracker_msg;

namespace {

Checked Wrong(const char* why) {
  Checked c;
  c.why = why;
  return c;
}

}  // namespace

tm::Digest SwarmDigest(std::uint32_t swarm) {
  tm::Digest d{};
  // Byte i is a fixed value XORed with i and with byte i%4 of the swarm number. So when the digest
  // has at least four bytes, distinct swarms give distinct digests.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA5 ^ (swarm >> (8 * (i % 4))) ^ i);
  return d;
}

Roster::Roster(const std::vector<std::uint32_t>& swarm_sizes, std::uint32_t per_place, std::uint32_t first_ip)
    : swarm_in_(swarm_sizes.size(), 0), swarm_lost_(swarm_sizes.size(), 0) {
  // A zero would leave every player on one place: the count reaches 1 and never equals 0 again.
  per_place = std::max<std::uint32_t>(per_place, 1);
  std::uint32_t ip = first_ip;
  for (std::uint32_t swarm = 0; swarm < swarm_sizes.size(); ++swarm) {
    for (std::uint32_t i = 0; i < swarm_sizes[swarm]; ++i) {
      // A new place opens once the last one holds per_place players. For example, per_place 3 with
      // swarm sizes {2, 2} gives places of 3 and 1, so a place can hold players of several swarms.
      if (places_.empty() || places_.back().players == per_place) {
        // Never an address ending in .0 or .255.
        while ((ip & 0xFF) == 0 || (ip & 0xFF) == 0xFF) ++ip;
        const std::uint32_t index = static_cast<std::uint32_t>(places_.size());
        places_.push_back({platform::net::Address{ip, 0}, static_cast<std::uint32_t>(players_.size()), 0});
        place_of_ip_[ip] = index;
        ++ip;
      }
      Player p;
      p.socket = static_cast<std::uint32_t>(places_.size() - 1);
      p.swarm = swarm;
      // Ports run from 10000 to 59999 and repeat every 50000 players, so player 50000 gets 10000
      // again.
      p.tcp_port = static_cast<std::uint16_t>(10000 + players_.size() % 50000);
      players_.push_back(p);
      ++places_.back().players;
    }
  }
}

void Roster::SetUid(std::uint32_t player, std::int32_t uid, std::uint32_t token) {
  Player& p = players_[player];
  const std::int32_t gone = p.previous_uid;
  // The uid before the previous one leaves the table, but only if its slot still points at this
  // player, so the table holds just the current and previous uids.
  if (InUidSpan(gone) && first_uid_ != 0) {
    const auto at = static_cast<std::size_t>(gone - first_uid_);
    if (at < player_of_uid_.size() && player_of_uid_[at] == player) player_of_uid_[at] = kNone;
  }
  p.previous_uid = p.uid;
  p.uid = uid;
  p.token = token;
  if (!InUidSpan(uid)) return;
  // The first uid taken may not be the tracker's first: the span starts
  // somewhat below it.
  if (first_uid_ == 0) first_uid_ = uid > kUidsBelowFirst ? uid - kUidsBelowFirst : 1;
  const auto at = static_cast<std::size_t>(uid - first_uid_);
  if (at >= player_of_uid_.size())
    player_of_uid_.resize(std::max<std::size_t>(at + 1, player_of_uid_.size() * 2), kNone);
  player_of_uid_[at] = player;
}

bool Roster::InUidSpan(std::int32_t uid) const {
  if (uid < 1) return false;
  // Before any uid is given, every uid of 1 or more counts as in the span.
  if (first_uid_ == 0) return true;
  return uid >= first_uid_ && std::int64_t{uid} - first_uid_ < kUidSpan;
}

std::uint32_t Roster::PlayerOfUid(std::int32_t uid) const {
  if (!InUidSpan(uid) || first_uid_ == 0) return kNone;
  const auto at = static_cast<std::size_t>(uid - first_uid_);
  return at < player_of_uid_.size() ? player_of_uid_[at] : kNone;
}

std::uint32_t Roster::PlaceOf(const platform::net::Address& address) const {
  auto it = place_of_ip_.find(address.ip);
  // The port must match as well as the ip.
  if (it == place_of_ip_.end() || places_[it->second].address.port != address.port) return kNone;
  return it->second;
}

Checked Roster::CheckTrackerAnswer(std::string_view d, std::uint32_t place) const {
  Checked c;  // the verdict when the answer is taken
  auto header = tm::DecodeHeader(d);
  if (!header) return Wrong("shorter than a header");
  // The header is decoded before the place is checked, so a runt datagram is reported as short
  // whatever socket it came in on.
  if (place >= places_.size()) return Wrong("not one of our sockets");
  const std::uint32_t pending = places_[place].login_pending;
  switch (header->type) {
    case tm::kLoginAck: {
      // A LoginAck names no player, so it is credited to the one login the socket has pending.
      if (pending == kNone) return Wrong("LoginAck nobody awaited");
      auto ack = tm::DecodeLoginAck(d);
      if (!ack) return Wrong("short LoginAck");
      if (ack->result != 0 || !InUidSpan(ack->uid)) return Wrong("LoginAck result or uid");
      c.verdict = Verdict::kAnswered;
      c.player = pending;
      c.uid = ack->uid;
      c.token = ack->token;
      return c;
    }
    case tm::kLoginRefuse:
      if (pending == kNone) return Wrong("LoginRefuse nobody awaited");
      c.verdict = Verdict::kRefused;
      c.player = pending;
      return c;
    case tm::kNewPeers:
      return CheckNewPeers(d, place);
    default:
      return Wrong("a type no request is answered with");
  }
}

bool Roster::KnownMember(const tm::PeerRecord& r, std::uint32_t swarm) const {
  if (r.tcp_ip != r.udp_ip) return false;  // loopback players announce the address they send from
  const std::uint32_t q = PlayerOfUid(r.uid);
  if (q != kNone) {
    const Player& m = players_[q];
    const platform::net::Address& a = places_[m.socket].address;
    // A player that is out is still accepted under its previous uid, because a list written before
    // its new login reached the tracker may name it.
    return m.swarm == swarm && (m.state != PlayerState::kOut || r.uid == m.previous_uid) && r.udp_ip == a.ip &&
           r.udp_port == a.port && r.tcp_port == m.tcp_port;
  }
  // A uid we have not learnt yet: its LoginAck is on its way, or was lost.
  const std::uint32_t place = PlaceOf({r.udp_ip, r.udp_port});
  if (place == kNone) return false;
  const Place& p = places_[place];
  if (p.login_pending != kNone) {
    const Player& m = players_[p.login_pending];
    if (m.swarm == swarm && r.tcp_port == m.tcp_port) return true;
  }
  // A lost login may or may not be held by the tracker, so any lost player on the address makes
  // the record acceptable, whatever its swarm.
  return p.lost > 0;
}

void Roster::PrefetchNamed(const tm::NewPeers& np) const {
  for (std::size_t i = 0; i < np.used(); ++i) {
    const std::int32_t uid = np.records[i].uid;
    if (!InUidSpan(uid) || first_uid_ == 0) continue;
    const auto at = static_cast<std::size_t>(uid - first_uid_);
    if (at < player_of_uid_.size()) __builtin_prefetch(&player_of_uid_[at]);
  }
  // The second pass reads the table slots that the first pass prefetched, then prefetches the
  // players they name.
  for (std::size_t i = 0; i < np.used(); ++i)
    if (const std::uint32_t q = PlayerOfUid(np.records[i].uid); q != kNone) __builtin_prefetch(&players_[q]);
}

Checked Roster::CheckNewPeers(std::string_view d, std::uint32_t place) const {
  auto np = tm::DecodeNewPeers(d);
  if (!np) return Wrong("short NewPeers");
  const std::uint32_t asker = PlayerOfUid(np->header.uid);
  if (asker == kNone) return Wrong("NewPeers to an unknown uid");
  const Player& a = players_[asker];
  if (a.uid != np->header.uid || a.token != np->header.token) return Wrong("NewPeers to another login");
  if (a.socket != place) return Wrong("NewPeers to another address");
  // The uid, token, socket and awaited type must all match before the count is judged.
  if (a.awaiting != tm::kRequestPeerInfo) return Wrong("NewPeers nobody asked for");
  // What the swarm holds besides the asker: all of its players logged in,
  // and perhaps those whose login went unanswered.
  const std::int64_t in = swarm_in_[a.swarm], lost = swarm_lost_[a.swarm];
  const std::int64_t slots = static_cast<std::int64_t>(tm::kNewPeersSlots);
  const std::int64_t least = std::clamp<std::int64_t>(in - 1, 0, slots);
  // The asker counts in swarm_in_, hence the minus one. For example, with in 5, lost 2 and at
  // least 6 slots, the count must lie between 4 and 6.
  const std::int64_t most = std::clamp<std::int64_t>(in + lost - 1, 0, slots);
  if (np->count < least || np->count > most) return Wrong("NewPeers count");
  PrefetchNamed(*np);
  for (std::size_t i = 0; i < np->used(); ++i) {
    const tm::PeerRecord& r = np->records[i];
    if (r.uid < 1 || r.uid == a.uid) return Wrong("NewPeers names the asker or no one");
    // The duplicate scan compares each record with all earlier ones, which is quadratic in the
    // records used.
    for (std::size_t j = 0; j < i; ++j)
      if (np->records[j].uid == r.uid) return Wrong("NewPeers names a member twice");
    if (!KnownMember(r, a.swarm)) return Wrong("NewPeers names a stranger to the swarm");
  }
  Checked c;
  c.verdict = Verdict::kAnswered;
  c.player = asker;
  return c;
}

Checked Roster::CheckEchoAnswer(std::string_view d, std::uint32_t place) const {
  auto header = tm::DecodeHeader(d);
  if (!header) return Wrong("shorter than a header");
  if (place >= places_.size()) return Wrong("not one of our sockets");
  const std::uint32_t p = PlayerOfUid(header->uid);
  if (p == kNone) return Wrong("unknown uid");
  const Player& m = players_[p];
  if (m.uid != header->uid || m.socket != place || m.token != header->token) return Wrong("another player's uid");
  // A zero awaiting is rejected even when the header type is 0, and the length must equal exactly
  // what was sent.
  if (m.awaiting == 0 || m.awaiting != header->type || m.echo_length != d.size())
    return Wrong("not the datagram sent");
  Checked c;
  c.verdict = Verdict::kAnswered;
  c.player = p;
  return c;
}

}  // namespace kestra::bench
