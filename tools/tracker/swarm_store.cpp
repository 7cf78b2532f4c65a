#include "tools/tracker/swarm_store.h"

#include <algorithm>

namespace kestra::tracker {

bool MemorySwarmStore::Add(const Member& member) {
  if (members_.size() >= limit_ || members_.count(member.uid) != 0) return false;
  members_[member.uid] = member;
  auto& uids = swarms_[member.swarm];
  uids.insert(std::upper_bound(uids.begin(), uids.end(), member.uid), member.uid);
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
  it->second = member;
  return true;
}

void MemorySwarmStore::Remove(std::int32_t uid) {
  auto it = members_.find(uid);
  if (it == members_.end()) return;
  auto s = swarms_.find(it->second.swarm);
  if (s != swarms_.end()) {
    std::erase(s->second, uid);
    if (s->second.empty()) swarms_.erase(s);
  }
  members_.erase(it);
}

std::vector<Member> MemorySwarmStore::Swarm(const zelt::tracker_msg::Digest& swarm) const {
  std::vector<Member> out;
  auto s = swarms_.find(swarm);
  if (s == swarms_.end()) return out;
  for (std::int32_t uid : s->second) out.push_back(members_.at(uid));
  return out;
}

std::vector<std::int32_t> MemorySwarmStore::RemoveSilent(std::uint64_t cutoff_ms) {
  std::vector<std::int32_t> gone;
  for (const auto& [uid, m] : members_)
    if (m.last_seen_ms < cutoff_ms) gone.push_back(uid);
  for (std::int32_t uid : gone) Remove(uid);
  return gone;
}

}  // namespace kestra::tracker
