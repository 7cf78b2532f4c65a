// One peer link: the connection to one peer and what this side knows of it.
// It keeps the link's own books and nothing else: whether the handshake is
// done, which blocks the peer has that we still need, the requests we have
// in flight to it (the window), the peer's requests waiting for room in our
// send queue, and the bytes that went each way. It decides nothing: the
// user manager reads and moves these books, and every event of the socket
// goes to the link's owner.
//
// Requests are pipelined without changing a message: an answer names its
// block, so it is matched to its request whatever the order. A peer serves
// its link's requests in the order they came, so an answer to a later
// request means the earlier ones unanswered so far were dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/net/block_scheduler.h"
#include "downloader/net/http_block_source.h"
#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/tracker_messages.h"

namespace zelt {

// A link's socket gives up after this long without progress.
inline constexpr std::uint32_t kPeerLinkTimeoutMs = 3000;
// Requests in flight on one link, by count and by bytes (at least one
// request whatever its size): enough to keep a link busy across a round trip.
inline constexpr std::size_t kMaxRequestsInFlight = 8;
inline constexpr std::uint64_t kMaxRequestBytesInFlight = 4 * 1024 * 1024;
// A peer's requests waiting for room in its link's queue; more are refused
// BUSY. Above our own window, so that a pipelining core is never refused.
inline constexpr std::size_t kMaxWaitingRequests = 2 * kMaxRequestsInFlight;

class P2pLinkHandle;

// Where a link's socket events go.
class IPeerLinkOwner {
 public:
  virtual ~IPeerLinkOwner() = default;
  virtual void OnPeerConnectResualt(P2pLinkHandle& link, bool ok) = 0;
  virtual void TcpIOHandler(P2pLinkHandle& link, std::string&& message) = 0;
  // The socket closed or failed.
  virtual void OnPeerDrop(P2pLinkHandle& link) = 0;
  // After every read: the link's partial frame, for the memory budget.
  virtual void OnPartialFrame(P2pLinkHandle& link) = 0;
  // A message left the link's queue while the peer's requests wait for room.
  virtual void OnLinkRoom(P2pLinkHandle& link) = 0;
};

class P2pLinkHandle : public basicnet::BasicTcpPacketHandle {
 public:
  // One request sent whose answer (the block or a reply code) has not come.
  // It stays after its block is given back (held false): the peer still
  // serves it, and it still takes a place in the window.
  struct InFlight {
    HttpBlockRef block;
    bool held = true;        // the scheduler still counts the block as this link's
    bool pipelined = false;  // sent while others were in flight
  };
  // A block the peer has, as the wanted set keys it: (file id, distance
  // from the file's peer start block).
  using WantedKey = std::pair<std::uint32_t, std::uint32_t>;

  // outgoing: a link we connect; else one we accepted (its uid unknown until
  // the handshake). now: when the link is made (the handshake deadline runs
  // from here).
  P2pLinkHandle(basicnet::NetPoller& poller, IPeerLinkOwner& owner, const tracker_msg::PeerRecord& record,
                bool holepunch, bool outgoing, SourceId source, std::uint32_t now);

  void OnPacket(std::string&& message) override;
  void OnConnect(bool ok) override;
  void OnSendResult(bool ok, std::uint32_t tag) override;
  void OnClose() override;
  void OnError() override;

  // "ip:port(uid)" for the log.
  std::string Describe() const;
  // The peer's address: the socket's remote, or else the record's TCP address.
  basicnet::Address PeerAddress() const;
  // The address the tracker gave for the peer (unset for an accepted link).
  basicnet::Address RecordAddress() const { return {record_.tcp_ip, record_.tcp_port}; }

  // --- who the peer is ---
  std::int32_t uid() const { return uid_; }
  void set_uid(std::int32_t uid) { uid_ = uid; }
  SourceId source() const { return source_; }
  const tracker_msg::PeerRecord& record() const { return record_; }
  bool holepunch() const { return holepunch_; }
  bool outgoing() const { return outgoing_; }
  bool identified() const { return identified_; }
  void MarkIdentified() { identified_ = true; }
  bool dropped() const { return dropped_; }
  void MarkDropped() { dropped_ = true; }
  bool corrupt() const { return corrupt_; }
  void MarkCorrupt() { corrupt_ = true; }
  // Connected and past the handshake: blocks may be asked for.
  bool Ready() const { return !dropped_ && identified_ && state() == basicnet::kConnected; }

  // --- activity ---
  std::uint32_t born() const { return born_; }
  std::uint32_t last_active() const { return last_active_; }
  void Touch(std::uint32_t now) { last_active_ = now; }
  std::uint64_t downloaded() const { return downloaded_; }
  std::uint64_t uploaded() const { return uploaded_; }
  void AddDownloaded(std::uint64_t n) { downloaded_ += n; }
  void AddUploaded(std::uint64_t n) { uploaded_ += n; }

  // --- the blocks the peer has and we still need ---
  bool AddWanted(const WantedKey& key) { return wanted_.insert(key).second; }
  bool EraseWanted(const WantedKey& key) { return wanted_.erase(key) != 0; }
  bool WantsAny() const { return !wanted_.empty(); }
  void ClearWanted() { wanted_.clear(); }

  // --- our requests in flight, in the order sent ---
  // Room for one more request: under the window, and under the byte bound
  // unless nothing is in flight.
  bool WindowOpen() const;
  std::size_t window() const { return window_; }
  // A peer that takes one request at a time: no more pipelining.
  void NarrowWindow() { window_ = 1; }
  bool HasRequests() const { return !requests_.empty(); }
  // When the requests last moved: the first one sent, or an answer came.
  std::uint32_t request_tick() const { return request_tick_; }
  void AddRequest(const HttpBlockRef& block, std::uint32_t now);
  // The request the answer is for, taken off the link with every request
  // sent before it (served in order, those will not be answered); the
  // blocks those skipped ones still held are handed to give_back. Nothing
  // when the block was not asked for. The answered request comes back as
  // it was: its block still held when it was.
  std::optional<InFlight> TakeAnswered(const peer_msg::BlockRef& b, std::uint32_t now,
                                       std::vector<HttpBlockRef>& give_back);
  // Every block still held by a request, marked given back; the requests stay.
  std::vector<HttpBlockRef> TakeHeld();
  void ClearRequests() { requests_.clear(); }

  // --- the peer's requests waiting for room in our queue ---
  bool HasWaiting() const { return !waiting_.empty(); }
  bool WaitingFull() const { return waiting_.size() >= kMaxWaitingRequests; }
  const peer_msg::BlockRef& FirstWaiting() const { return waiting_.front(); }
  void PushWaiting(const peer_msg::BlockRef& r) { waiting_.push_back(r); }
  void PopWaiting() { waiting_.pop_front(); }
  // Room in the send queue for a message of this many bytes.
  bool HasRoom(std::size_t bytes) const { return queued_bytes() + bytes < queue_limit(); }

  // Everything the link asked for or was asked is forgotten (a dropped link).
  void ClearBooks();

  // The window and both queues within their bounds; an unidentified link
  // has no requests either way.
  void CheckInvariant() const;

 protected:
  // Every read reports the partial frame to the owner's budget.
  bool TakeBytes(const char* data, std::size_t size) override;

 private:
  IPeerLinkOwner& owner_;
  std::int32_t uid_ = -1;
  SourceId source_ = 0;  // the link's id with the block scheduler
  tracker_msg::PeerRecord record_;
  bool holepunch_ = false;
  bool outgoing_ = false;
  bool identified_ = false;  // the peer's version arrived
  bool dropped_ = false;
  bool corrupt_ = false;  // sent a block that failed its MD5
  std::deque<InFlight> requests_;
  // How many requests may be in flight; narrowed by a peer that answers BUSY.
  std::size_t window_ = kMaxRequestsInFlight;
  std::uint32_t request_tick_ = 0;
  std::deque<peer_msg::BlockRef> waiting_;
  std::set<WantedKey> wanted_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t uploaded_ = 0;
  std::uint32_t last_active_ = 0;
  std::uint32_t born_ = 0;
};

}  // namespace zelt
