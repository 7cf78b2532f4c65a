/*
 * Passes one peer connection's socket events to its owner and keeps the link's books. Every
 * callback first checks dropped_, so the owner hears nothing more from a link it has marked
 * dropped. Requests live in a deque in send order: AddRequest appends, WindowOpen gates the next
 * one, TakeAnswered removes an answer's request together with every one sent before it, and
 * TakeHeld gives blocks back while the requests keep their places.
 */
#include "downloader/p2p/peer_link.h"

#include "downloader/framework/log.h"
#include "platform/invariant.h"

namespace zelt {
namespace {

constexpr const char* kModule = "UserManager";

}  // namespace

P2pLinkHandle::P2pLinkHandle(basicnet::NetPoller& poller, IPeerLinkOwner& owner, const tracker_msg::PeerRecord& r,
                             bool holepunch, bool outgoing, SourceId source, std::uint32_t now)
    : BasicTcpPacketHandle(poller),
      owner_(owner),
      uid_(outgoing ? r.uid : -1),
      source_(source),
      record_(r),
      holepunch_(holepunch),
      outgoing_(outgoing),
      last_active_(now),
      born_(now) {
  // The queue limit is the largest peer message, so one whole message always fits; an accepted
  // link's uid stays -1 until the handshake names it.
  SetQueueLimit(static_cast<std::uint32_t>(peer_msg::kMaxPeerMessage));
  SetTimeout(kPeerLinkTimeoutMs);
}

void P2pLinkHandle::OnPacket(std::string&& message) {
  if (dropped_) return;
  owner_.TcpIOHandler(*this, std::move(message));
}

void P2pLinkHandle::OnConnect(bool ok) {
  if (dropped_) return;
  owner_.OnPeerConnectResualt(*this, ok);
}

void P2pLinkHandle::OnSendResult(bool ok, std::uint32_t /*tag*/) {
  if (dropped_) return;
  if (ok) {
    // Only a link whose peer's requests are waiting tells the owner that there is room to queue
    // them.
    if (!waiting_.empty()) owner_.OnLinkRoom(*this);
    return;
  }
  ZLOG(log::kWarning, kModule, "UserManager::P2pLinkHandle::OnSendResult fail %s", Describe().c_str());
  owner_.OnPeerDrop(*this);
}

void P2pLinkHandle::OnClose() {
  if (dropped_) return;
  ZLOG(log::kInfo, kModule, "UserManager::P2pLinkHandle::OnClose %s", Describe().c_str());
  owner_.OnPeerDrop(*this);
}

bool P2pLinkHandle::TakeBytes(const char* data, std::size_t size) {
  // The base parses first, and a packet it delivers may get the link dropped; then nothing is
  // reported and false is returned.
  const bool alive = BasicTcpPacketHandle::TakeBytes(data, size);
  if (dropped_) return false;
  owner_.OnPartialFrame(*this);
  // True only when the base accepted the bytes, OnPartialFrame did not drop the link, and the
  // socket is still connected.
  return alive && !dropped_ && state() == basicnet::kConnected;
}

void P2pLinkHandle::OnError() {
  if (dropped_) return;
  ZLOG(log::kWarning, kModule, "UserManager::P2pLinkHandle::OnError %s", Describe().c_str());
  owner_.OnPeerDrop(*this);
}

basicnet::Address P2pLinkHandle::PeerAddress() const {
  if (remote().port != 0) return remote();
  return RecordAddress();
}

std::string P2pLinkHandle::Describe() const { return PeerAddress().ToString() + "(" + std::to_string(uid_) + ")"; }

bool P2pLinkHandle::WindowOpen() const {
  if (requests_.size() >= window_) return false;
  std::uint64_t bytes = 0;
  for (const InFlight& r : requests_) bytes += r.block.length;
  // An empty link is always open; three 2 MiB requests in flight make 6 MiB, past the 4 MiB bound,
  // and close it.
  return requests_.empty() || bytes < kMaxRequestBytesInFlight;
}

void P2pLinkHandle::AddRequest(const HttpBlockRef& block, std::uint32_t now) {
  // pipelined is read before the push, so it is true only when others were already out.
  if (requests_.empty()) request_tick_ = now;
  requests_.push_back({block, true, !requests_.empty()});
}

std::optional<P2pLinkHandle::InFlight> P2pLinkHandle::TakeAnswered(const peer_msg::BlockRef& b, std::uint32_t now,
                                                                   std::vector<HttpBlockRef>& give_back) {
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    const InFlight& r = requests_[i];
    if (r.block.file_id != b.file_id || r.block.index != b.part_id) continue;
    const InFlight answered = r;
    // With A, B, C sent and C answered, A and B are logged, their held blocks go to give_back, and
    // all three leave the deque.
    for (std::size_t k = 0; k < i; ++k) {
      const InFlight& skipped = requests_[k];
      ZLOG(log::kInfo, kModule, "UserManager::Request given up %s %u[%u]", Describe().c_str(),
           skipped.block.file_id, skipped.block.index);
      if (skipped.held) give_back.push_back(skipped.block);
    }
    requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    request_tick_ = now;
    return answered;
  }
  return std::nullopt;
}

std::vector<HttpBlockRef> P2pLinkHandle::TakeHeld() {
  std::vector<HttpBlockRef> held;
  for (InFlight& r : requests_) {
    if (!r.held) continue;
    held.push_back(r.block);
    r.held = false;
  }
  return held;
}

void P2pLinkHandle::ClearBooks() {
  requests_.clear();
  waiting_.clear();
  wanted_.clear();
}

void P2pLinkHandle::CheckInvariant() const {
  KESTRA_INVARIANT(window_ >= 1 && window_ <= kMaxRequestsInFlight, "window out of its bounds");
  KESTRA_INVARIANT(requests_.size() <= kMaxRequestsInFlight, "more requests in flight than the bound");
  KESTRA_INVARIANT(waiting_.size() <= kMaxWaitingRequests, "more waiting requests than the bound");
  KESTRA_INVARIANT(identified_ || (requests_.empty() && waiting_.empty()), "requests on an unknown link");
}

}  // namespace zelt
