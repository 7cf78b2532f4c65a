#include "tools/tracker/swarm_store.h"

#include <limits>

namespace kestra::tracker {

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

void MemorySwarmStore::Index(const Member& m) {
  swarms_[m.swarm].GroupOf(m).Add(m.uid);
  ++per_address_[m.seen.ip];
  by_last_seen_.emplace(m.last_seen_ms, m.uid);
}

void MemorySwarmStore::Unindex(const Member& m) {
  auto s = swarms_.find(m.swarm);
  if (s != swarms_.end()) {
    s->second.GroupOf(m).Remove(m.uid);
    if (s->second.complete.size() == 0 && s->second.others.size() == 0) swarms_.erase(s);
  }
  auto a = per_address_.find(m.seen.ip);
  if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
  by_last_seen_.erase({m.last_seen_ms, m.uid});
}

bool MemorySwarmStore::Add(const Member& member) {
  if (members_.size() >= limit_ || members_.count(member.uid) != 0) return false;
  members_.emplace(member.uid, member);
  Index(member);
  return true;
}

std::optional<Member> MemorySwarmStore::Find(std::int32_t uid) const {
  auto it = members_.find(uid);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

void MemorySwarmStore::Replace(Member& stored, const Member& changed) {
  Unindex(stored);
  stored = changed;
  Index(stored);
}

void MemorySwarmStore::Remove(std::int32_t uid) {
  auto it = members_.find(uid);
  if (it == members_.end()) return;
  Unindex(it->second);
  members_.erase(it);
}

std::vector<Member> MemorySwarmStore::PickPeers(const zelt::tracker_msg::Digest& swarm, std::int32_t asker,
                                                std::size_t max, const Random& random) const {
  std::vector<Member> out;
  auto s = swarms_.find(swarm);
  if (s == swarms_.end()) return out;
  const PickGroup groups[] = {s->second.complete.AsGroup(), s->second.others.AsGroup()};
  for (std::int32_t uid : PickPeerUids(groups, asker, max, random)) out.push_back(members_.at(uid));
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
    next_uid_ = next_uid_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_uid_ + 1;
    if (members_.count(uid) == 0) return uid;
  }
}

void MemorySwarmStore::Login(StoreOp& op, std::uint64_t now_ms) {
  // A member logging in again from its own address (on another port after a
  // failure) leaves its old place.
  if (auto old = members_.find(op.uid);
      old != members_.end() && old->second.token == op.token && old->second.seen.ip == op.from.ip)
    Remove(op.uid);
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
  Add(m);
  op.member = m;
  op.result = StoreResult::kOk;
}

Member* MemorySwarmStore::Check(StoreOp& op) {
  auto it = members_.find(op.uid);
  if (it == members_.end()) {
    op.result = StoreResult::kUnknown;
    return nullptr;
  }
  if (it->second.token != op.token || it->second.seen != op.from) {
    op.result = StoreResult::kNotTheMember;
    return nullptr;
  }
  return &it->second;
}

void MemorySwarmStore::RunOp(StoreOp& op, std::uint64_t now_ms, const Random& random) {
  op.peers.clear();
  if (op.kind == StoreOp::Kind::kLogin) return Login(op, now_ms);
  Member* stored = Check(op);
  if (!stored) return;
  Member m = *stored;
  m.last_seen_ms = now_ms;
  op.result = StoreResult::kOk;
  switch (op.kind) {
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
      if (target == members_.end() || target->second.swarm != m.swarm || op.target == m.uid) {
        op.result = StoreResult::kNotAllowed;
      } else {
        op.peers.push_back(target->second);
      }
      break;
    }
    case StoreOp::Kind::kMarkReported:
      // One row per member: a core reports its download once.
      if (m.reported) op.result = StoreResult::kNotAllowed;
      m.reported = true;
      break;
    case StoreOp::Kind::kLogout:
      op.member = m;
      Remove(m.uid);
      return;
  }
  Replace(*stored, m);
  op.member = m;
}

void MemorySwarmStore::Run(std::span<StoreOp> ops, std::uint64_t now_ms, const Random& random) {
  for (StoreOp& op : ops) RunOp(op, now_ms, random);
}

std::optional<std::size_t> MemorySwarmStore::ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms,
                                                          std::size_t at_most) {
  if (now_ms <= idle_ms) return 0;
  const std::uint64_t cutoff = now_ms - idle_ms;
  std::size_t gone = 0;
  while (gone < at_most && !by_last_seen_.empty() && by_last_seen_.begin()->first < cutoff) {
    Remove(by_last_seen_.begin()->second);
    ++gone;
  }
  return gone;
}

bool MemorySwarmStore::Consistent() const {
  if (by_last_seen_.size() != members_.size()) return false;
  std::size_t pooled = 0, addressed = 0;
  for (const auto& [digest, s] : swarms_) {
    if (!s.complete.Consistent() || !s.others.Consistent()) return false;
    pooled += s.complete.size() + s.others.size();
  }
  for (const auto& [ip, n] : per_address_) addressed += n;
  if (pooled != members_.size() || addressed != members_.size()) return false;
  for (const auto& [uid, m] : members_) {
    auto s = swarms_.find(m.swarm);
    if (uid != m.uid || s == swarms_.end() || !(m.complete() ? s->second.complete : s->second.others).Contains(uid) ||
        by_last_seen_.count({m.last_seen_ms, uid}) == 0)
      return false;
  }
  return true;
}

}  // namespace kestra::tracker
