#include "tools/tracker/swarm_store.h"

namespace kestra::tracker {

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

bool MemorySwarmStore::Update(const Member& member) {
  auto it = members_.find(member.uid);
  if (it == members_.end() || it->second.swarm != member.swarm) return false;
  Unindex(it->second);
  it->second = member;
  Index(member);
  return true;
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

std::vector<std::int32_t> MemorySwarmStore::RemoveSilent(std::uint64_t cutoff_ms, std::size_t at_most) {
  std::vector<std::int32_t> gone;
  while (gone.size() < at_most && !by_last_seen_.empty() && by_last_seen_.begin()->first < cutoff_ms) {
    const std::int32_t uid = by_last_seen_.begin()->second;
    Remove(uid);
    gone.push_back(uid);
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
