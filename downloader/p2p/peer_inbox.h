// The peers the tracker named, waiting for the user manager to try them.
// Bounded: a tracker flooding NewPeers pushes out the oldest records, and a
// record whose address can never be connected to is not kept at all.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "downloader/p2p/tracker_messages.h"

namespace zelt {

inline constexpr std::size_t kMaxWaitingPeers = 256;

struct WaitingPeer {
  tracker_msg::PeerRecord record;
  bool holepunch = false;
};

class PeerInbox {
 public:
  explicit PeerInbox(std::size_t limit = kMaxWaitingPeers) : limit_(limit) {}
  // False when the record's TCP address cannot be connected to.
  bool Add(const tracker_msg::PeerRecord& record, bool holepunch);
  std::optional<WaitingPeer> Take();
  std::size_t size() const { return queue_.size(); }

 private:
  std::size_t limit_;
  std::deque<WaitingPeer> queue_;
};

}  // namespace zelt
