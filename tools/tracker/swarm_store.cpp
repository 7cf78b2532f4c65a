/*
 * Runs the tracker's swarm operations on a store held in this process. MemorySwarmStore keeps each
 * member once in members_, a node-based map whose Stored entries stay put, plus three indexes over
 * them: per-swarm groups split into complete and others, a member count per datagram IP, and a
 * doubly linked list by last-seen time. Run passes each op to RunOp, which logs in or checks the
 * sender, changes a copy of its Member and writes it back through Replace so the indexes follow.
 * Index and Unindex keep the indexes in step with members_, and Consistent checks that they agree.
 */
#include "tools/tracker/swarm_store.h"

#include <limits>

namespace kestra::tracker {

// The switch names every enumerator; the return after it serves a value outside them, such as a
// cast from a byte may give.
const char* StoreResultName(StoreResult result) {
  switch (result) {
    case StoreResult::kOk: return "ok";
    case StoreResult::kNotTheMember: return "not_the_member";
    case StoreResult::kUnknown: return "unknown";
    case StoreResult::kFull: return "full";
    case StoreResult::kNotAllowed: return "not_allowed";
    case StoreResult::kUnavailable: return "unavailable";
  }
  return "unavailable";
}

void MemorySwarmStore::Link(Stored& s) {
  // After the newest member seen no later: at the newest end, unless a
  // caller gave an older time (tests adding members by hand).
  Stored* after = newest_;
  while (after && after->m.last_seen_ms > s.m.last_seen_ms) after = after->older;
  s.older = after;
  s.newer = after ? after->newer : oldest_;
  if (s.newer) {
    s.newer->older = &s;
  } else {
    newest_ = &s;
  }
  if (after) {
    after->newer = &s;
  } else {
    oldest_ = &s;
  }
}

void MemorySwarmStore::Unlink(Stored& s) {
  if (s.older) {
    s.older->newer = s.newer;
  } else {
    oldest_ = s.newer;
  }
  if (s.newer) {
    s.newer->older = s.older;
  } else {
    newest_ = s.older;
  }
  // The pointers are cleared so that a later Link of the same node starts from nothing.
  s.older = s.newer = nullptr;
}

void MemorySwarmStore::Join(Group& group, Stored& s) {
  // The position is the index the uid is about to take, the group's size before the push. Uids and
  // contacts grow together, so one position reads both.
  s.position = static_cast<std::uint32_t>(group.size());
  group.uids.push_back(s.m.uid);
  group.contacts.push_back({s.m.seen, s.m.tcp_ip, s.m.tcp_port});
}

void MemorySwarmStore::Leave(Group& group, Stored& s) {
  // Swap-remove: the group's last member takes s's slot and its Stored gets the new position, so
  // [5, 7, 9] without 5 becomes [9, 7] with 9 at 0. The group must be the one s is in, as GroupOf
  // gives for s's current percentage.
  const std::int32_t last = group.uids.back();
  if (last != s.m.uid) {
    group.uids[s.position] = last;
    group.contacts[s.position] = group.contacts.back();
    members_.at(last).position = s.position;
  }
  group.uids.pop_back();
  group.contacts.pop_back();
}

void MemorySwarmStore::Index(Stored& s) {
  // Indexing a digest in swarms_ makes the swarm when this is its first member.
  Join(swarms_[s.m.swarm].GroupOf(s.m), s);
  ++per_address_[s.m.seen.ip];
  Link(s);
}

void MemorySwarmStore::Unindex(Stored& s) {
  const Member& m = s.m;
  auto sw = swarms_.find(m.swarm);
  if (sw != swarms_.end()) {
    Leave(sw->second.GroupOf(m), s);
    // A swarm with no member left is erased, so swarms_ never holds an empty one.
    if (sw->second.complete.empty() && sw->second.others.empty()) swarms_.erase(sw);
  }
  auto a = per_address_.find(m.seen.ip);
  // The address count is erased at zero, so per_address_ names only addresses in use.
  if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
  Unlink(s);
}

bool MemorySwarmStore::Add(const Member& member) {
  if (members_.size() >= limit_ || members_.count(member.uid) != 0) return false;
  // The node in members_ keeps its address until it is erased, which the list's pointers rely on.
  Stored& s = members_.emplace(member.uid, Stored{member}).first->second;
  Index(s);
  return true;
}

std::optional<Member> MemorySwarmStore::Find(std::int32_t uid) const {
  auto it = members_.find(uid);
  if (it == members_.end()) return std::nullopt;
  return it->second.m;
}

void MemorySwarmStore::Replace(Stored& s, const Member& changed) {
  // Swarm, address and uid stay what the Login made them.
  if (s.m.complete() != changed.complete()) {
    Swarm& swarm = swarms_[s.m.swarm];
    Leave(swarm.GroupOf(s.m), s);
    Join(swarm.GroupOf(changed), s);
  }
  // The node is unlinked before last_seen_ms changes and linked again after, so Link places it by
  // the new time.
  Unlink(s);
  s.m.percent = changed.percent;
  s.m.reported = changed.reported;
  s.m.last_seen_ms = changed.last_seen_ms;
  Link(s);
}

void MemorySwarmStore::Remove(std::int32_t uid) {
  auto it = members_.find(uid);
  if (it == members_.end()) return;
  // Unindex runs before the erase because it reads the node, and Leave may look up another
  // member's node.
  Unindex(it->second);
  members_.erase(it);
}

std::vector<Member> MemorySwarmStore::PickPeers(const zelt::tracker_msg::Digest& swarm, std::int32_t asker,
                                                std::size_t max, const Random& random) const {
  std::vector<Member> out;
  auto s = swarms_.find(swarm);
  if (s == swarms_.end()) return out;
  // Group 0 is complete and 1 the others, matching the p.group the pick returns, so complete
  // members come first.
  const Group* from[] = {&s->second.complete, &s->second.others};
  const PickGroup groups[] = {{from[0]->uids}, {from[1]->uids}};
  const auto picked = zelt::peer_pick::PickPeers(groups, asker, max, random);
  out.reserve(picked.size());
  for (const PickedPeer& p : picked) {
    const Contact& c = from[p.group]->contacts[p.position];
    // Only what a peer list tells is filled; token, percentage and last-seen stay at their
    // defaults.
    Member& m = out.emplace_back();
    m.uid = from[p.group]->uids[p.position];
    m.swarm = swarm;
    m.seen = c.seen;
    m.tcp_ip = c.tcp_ip;
    m.tcp_port = c.tcp_port;
  }
  return out;
}

std::size_t MemorySwarmStore::CountFrom(std::uint32_t ip) const {
  auto a = per_address_.find(ip);
  return a == per_address_.end() ? 0 : a->second;
}

std::int32_t MemorySwarmStore::FreshUid() {
  // uids start at 1 and never repeat one still in use; the caller made sure
  // that the store is not full, so a free uid comes soon.
  for (;;) {
    const std::int32_t uid = next_uid_;
    // After the largest int32 the counter wraps to 1, so no uid is 0 or negative, and uids still
    // in use are skipped.
    next_uid_ = next_uid_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_uid_ + 1;
    if (members_.count(uid) == 0) return uid;
  }
}

void MemorySwarmStore::Login(StoreOp& op, std::uint64_t now_ms) {
  // A member logging in again from its own address (on another port after a
  // failure) leaves its old place.
  if (auto old = members_.find(op.uid);
      old != members_.end() && old->second.m.token == op.token && old->second.m.seen.ip == op.from.ip)
    Remove(op.uid);
  // The old place was left first, so it no longer counts toward either bound; a kFull answer still
  // leaves it removed. Only the IP was compared for the old place, not the port.
  if (CountFrom(op.from.ip) >= op.per_address_limit || members_.size() >= limit_) {
    op.result = StoreResult::kFull;
    return;
  }
  Member m;
  m.uid = FreshUid();
  m.token = op.new_token;
  m.swarm = op.swarm;
  m.seen = op.from;
  m.tcp_ip = op.tcp_ip;
  m.tcp_port = op.tcp_port;
  m.last_seen_ms = now_ms;
  // Add cannot refuse here: the bound was checked just above, and FreshUid gave an unused uid.
  Add(m);
  op.member = m;
  op.result = StoreResult::kOk;
}

MemorySwarmStore::Stored* MemorySwarmStore::Check(StoreOp& op) {
  auto it = members_.find(op.uid);
  if (it == members_.end()) {
    op.result = StoreResult::kUnknown;
    return nullptr;
  }
  // The address is compared whole, IP and port, so a member's datagrams from another port get
  // kNotTheMember.
  if (it->second.m.token != op.token || it->second.m.seen != op.from) {
    op.result = StoreResult::kNotTheMember;
    return nullptr;
  }
  return &it->second;
}

void MemorySwarmStore::RunOp(StoreOp& op, std::uint64_t now_ms, const Random& random) {
  // Peers are cleared first so that an op reused from an earlier batch brings no old peers.
  op.peers.clear();
  if (op.kind == StoreOp::Kind::kLogin) return Login(op, now_ms);
  Stored* stored = Check(op);
  if (!stored) return;
  // The change is made on a copy carrying the new last-seen time; Replace below writes it back and
  // keeps the groups and the list in order.
  Member m = stored->m;
  m.last_seen_ms = now_ms;
  op.result = StoreResult::kOk;
  switch (op.kind) {
    // kLogin has already returned above; it is listed so that the switch names every kind.
    case StoreOp::Kind::kLogin:
    case StoreOp::Kind::kTouch:
      break;
    case StoreOp::Kind::kReportPercent:
      m.percent = op.percent;
      break;
    case StoreOp::Kind::kPickPeers:
      op.peers = PickPeers(m.swarm, m.uid, zelt::tracker_msg::kNewPeersSlots, random);
      break;
    case StoreOp::Kind::kHolepunchTarget: {
      auto target = members_.find(op.target);
      // Only a member of the same swarm is reached.
      if (target == members_.end() || target->second.m.swarm != m.swarm || op.target == m.uid) {
        op.result = StoreResult::kNotAllowed;
      } else {
        op.peers.push_back(target->second.m);
      }
      break;
    }
    case StoreOp::Kind::kMarkReported:
      // One row per member: a core reports its download once.
      if (m.reported) op.result = StoreResult::kNotAllowed;
      // A second mark still answers kNotAllowed but reaches Replace, so the sender's last-seen
      // time is refreshed.
      m.reported = true;
      break;
    case StoreOp::Kind::kLogout:
      // The answer is copied out before Remove frees the node, and the return skips Replace, which
      // would touch that node.
      op.member = m;
      Remove(m.uid);
      return;
  }
  Replace(*stored, m);
  op.member = m;
}

void MemorySwarmStore::Run(std::span<StoreOp> ops, std::uint64_t now_ms, const Random& random) {
  // Ops run one after another on the same state, so a later op in a batch sees what an earlier one
  // did.
  for (StoreOp& op : ops) RunOp(op, now_ms, random);
}

std::optional<std::size_t> MemorySwarmStore::ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms,
                                                          std::size_t at_most) {
  // When now_ms is not above idle_ms, no member can have been silent that long, and now_ms -
  // idle_ms would wrap.
  if (now_ms <= idle_ms) return 0;
  const std::uint64_t cutoff = now_ms - idle_ms;
  std::size_t gone = 0;
  // The list is oldest first, so the walk stops at the first member seen at or after the cutoff.
  // With now 10000 and idle 3000 the cutoff is 7000: members last seen before 7000 go, and one
  // seen at 7000 stays.
  while (gone < at_most && oldest_ && oldest_->m.last_seen_ms < cutoff) {
    Remove(oldest_->m.uid);
    ++gone;
  }
  return gone;
}

bool MemorySwarmStore::Consistent() const {
  // The last-seen list holds every member once, oldest first.
  std::size_t listed = 0;
  for (const Stored* s = oldest_; s; s = s->newer) {
    auto it = members_.find(s->m.uid);
    // Once listed exceeds members_.size() the walk ends, so a cycle in the list gives false
    // instead of looping.
    if (it == members_.end() || &it->second != s || (s->newer && s->newer->older != s) ||
        (s->newer && s->newer->m.last_seen_ms < s->m.last_seen_ms) || ++listed > members_.size())
      return false;
  }
  if (listed != members_.size() || (oldest_ && oldest_->older) || (newest_ && newest_->newer)) return false;
  std::size_t pooled = 0, addressed = 0;
  for (const auto& [digest, sw] : swarms_) {
    // Every uid at its member's position, in the group its percentage names.
    for (const Group* g : {&sw.complete, &sw.others}) {
      if (g->contacts.size() != g->uids.size()) return false;
      for (std::size_t i = 0; i < g->size(); ++i) {
        auto it = members_.find(g->uids[i]);
        if (it == members_.end() || it->second.position != i || it->second.m.swarm != digest ||
            it->second.m.complete() != (g == &sw.complete))
          return false;
        const Contact& c = g->contacts[i];
        if (c.seen != it->second.m.seen || c.tcp_ip != it->second.m.tcp_ip || c.tcp_port != it->second.m.tcp_port)
          return false;
      }
    }
    // An empty swarm would have been erased by Unindex.
    if (sw.complete.empty() && sw.others.empty()) return false;
    pooled += sw.complete.size() + sw.others.size();
  }
  for (const auto& [ip, n] : per_address_) addressed += n;
  // Each member is in one group and counted at one address, so both sums must equal
  // members_.size().
  if (pooled != members_.size() || addressed != members_.size()) return false;
  for (const auto& [uid, s] : members_)
    if (uid != s.m.uid) return false;
  return true;
}

}  // namespace kestra::tracker
