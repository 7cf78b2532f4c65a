/*
 * Keeps a bounded first-in first-out queue of tracker-named peers: unconnectable addresses and a
 * zero limit are refused, and when full the oldest entries go first.
 */
#include "downloader/p2p/peer_inbox.h"

namespace zelt {

bool PeerInbox::Add(const tracker_msg::PeerRecord& record, bool holepunch) {
  if (!tracker_msg::IsConnectableAddress(record.tcp_ip, record.tcp_port)) return false;
  if (limit_ == 0) return false;
  while (queue_.size() >= limit_) queue_.pop_front();
  queue_.push_back({record, holepunch});
  return true;
}

std::optional<WaitingPeer> PeerInbox::Take() {
  if (queue_.empty()) return std::nullopt;
  WaitingPeer p = queue_.front();
  queue_.pop_front();
  return p;
}

}  // namespace zelt
