// Where kestra-tracker keeps its swarms: members keyed by uid, grouped by the
// torrent digest they logged in with. One small interface, so that a shared
// store can take the place of the in-memory one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"

namespace kestra::tracker {

struct Member {
  std::int32_t uid = 0;
  std::uint32_t token = 0;
  zelt::tracker_msg::Digest swarm{};
  platform::net::Address seen{0, 0};  // where its datagrams come from
  std::uint32_t tcp_ip = 0;           // as its Login announced
  std::uint16_t tcp_port = 0;
  std::uint8_t percent = 0;
  std::uint64_t last_seen_ms = 0;
};

class ISwarmStore {
 public:
  virtual ~ISwarmStore() = default;
  // False when the store is full.
  virtual bool Add(const Member& member) = 0;
  virtual std::optional<Member> Find(std::int32_t uid) const = 0;
  // Replaces the member of the same uid; false when there is none.
  virtual bool Update(const Member& member) = 0;
  virtual void Remove(std::int32_t uid) = 0;
  // The members of one swarm, in uid order.
  virtual std::vector<Member> Swarm(const zelt::tracker_msg::Digest& swarm) const = 0;
  // Removes the members last seen before the cutoff; returns their uids.
  virtual std::vector<std::int32_t> RemoveSilent(std::uint64_t cutoff_ms) = 0;
  virtual std::size_t size() const = 0;
};

inline constexpr std::size_t kMaxMembers = 100000;

class MemorySwarmStore : public ISwarmStore {
 public:
  explicit MemorySwarmStore(std::size_t limit = kMaxMembers) : limit_(limit) {}
  bool Add(const Member& member) override;
  std::optional<Member> Find(std::int32_t uid) const override;
  bool Update(const Member& member) override;
  void Remove(std::int32_t uid) override;
  std::vector<Member> Swarm(const zelt::tracker_msg::Digest& swarm) const override;
  std::vector<std::int32_t> RemoveSilent(std::uint64_t cutoff_ms) override;
  std::size_t size() const override { return members_.size(); }

 private:
  std::size_t limit_;
  std::map<std::int32_t, Member> members_;
  std::map<zelt::tracker_msg::Digest, std::vector<std::int32_t>> swarms_;
};

}  // namespace kestra::tracker
