// The user manager: the peer half of the P2P client. It listens for peers,
// connects to the peers the tracker names (one attempt at a time, under a
// link limit), performs the version handshake, learns which blocks each peer
// has, keeps a few block requests in flight on every link, serves the blocks
// peers ask for, broadcasts the blocks that complete here and drops links
// that misbehave or idle at the limit.
//
// Requests are pipelined without changing a message: an answer names its
// block, so it is matched to its request whatever the order. A peer serves
// its link's requests in the order they came, so an answer to a later
// request means the earlier ones unanswered so far were dropped: their
// blocks go back to Free at once. A peer of the one-at-a-time kind answers
// BUSY to a request that does not fit its queue; with other requests still
// in flight that only narrows the link's window (alone, it still ends the
// link). Serving, a request that does not fit our link's queue waits for
// room in a short queue of its own instead of being refused.
//
// Which block a link asks for is the block scheduler's choice (priority
// segments, then the rarest block the peer has; copies of the last blocks
// in the end game). The link tells the scheduler what its peer has (bitmap
// and completion notices) and gives back only the blocks it holds; a
// dropped link's announcements leave the counts with it.
//
// A block comes whole from one peer, so a block that fails its MD5 names its
// sender exactly: that link is dropped, its record is never tried again, and
// its address (IP and port) is refused both ways for the rest of the run.
// The accepting side only knows the uid a peer claims, so refusal goes by
// address, never by uid.
//
// Against hosts that would take the peer port (PeerGuard): a link must
// complete its handshake within a deadline; each remote IP gets a few links;
// misbehaviour gives the IP strikes that decay, and an IP with too many is
// refused for a while whatever its source port (our own address, where other
// cores of this host are, is exempt from both);
// attempts to an address that failed are paced and an address that keeps
// failing is forgotten; and the partial frames of all links together stay
// within one memory budget, the link with the largest dropped beyond it. At
// the link limit an incoming connection evicts a link still in its handshake.
//
// Everything runs under the poller's lock: the poller's turn and its
// callbacks, the tick, and other threads' calls (the statistics), which
// take the lock themselves. The block scheduler has a lock of its own, which
// the HTTP threads take too. The completion listener may be called from any
// thread without either lock: it only queues the notice, and the tick sends it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/net/bandwidth_limiter.h"
#include "downloader/net/block_scheduler.h"
#include "downloader/p2p/download_store.h"
#include "downloader/p2p/peer_guard.h"
#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/tracker_messages.h"

namespace zelt {

inline constexpr std::uint32_t kPeerLinkTimeoutMs = 3000;
inline constexpr std::uint32_t kCleanBadUserIntervalMs = 10000;
inline constexpr std::uint32_t kDefaultLinkLimit = 50;
inline constexpr std::uint32_t kStartPeerRate = 5242880;
// A request that gets no answer for this long ends its link, so that a peer
// that stalls cannot hold a block (the blocks go back to Free).
inline constexpr std::uint32_t kPeerRequestTimeoutMs = 30000;
// A request that gets no answer for this long makes its link silent: what
// its peer announces no longer keeps the CDN or the end game from those
// blocks, until the link delivers again (or ends at the time-out above).
inline constexpr std::uint32_t kPeerSilentMs = 5000;
// Each of the three peer queues; the oldest record goes first when full.
inline constexpr std::size_t kMaxQueuedPeerRecords = 256;
// Requests in flight on one link, by count and by bytes (at least one
// request whatever its size): enough to keep a link busy across a round trip.
inline constexpr std::size_t kMaxRequestsInFlight = 8;
inline constexpr std::uint64_t kMaxRequestBytesInFlight = 4 * 1024 * 1024;
// A peer's requests waiting for room in its link's queue; more are refused
// BUSY. Above our own window, so that a pipelining core is never refused.
inline constexpr std::size_t kMaxWaitingRequests = 2 * kMaxRequestsInFlight;
// Addresses refused for the rest of the run (one per corrupt block at most).
inline constexpr std::size_t kMaxRefusedAddresses = 4096;
// Completion notices waiting for the tick (a notice per block at most once).
inline constexpr std::size_t kMaxPendingNotices = 1 << 20;
// Connections the kernel holds for the listener until it accepts them: room
// for a crowd that reconnects at once, so that a newcomer's connect is not
// dropped (and retried a second later) while the crowd is being refused.
inline constexpr int kPeerListenBacklog = 1024;
// The partial frames of all links together: 16 messages of the largest size.
inline constexpr std::size_t kPartialFrameBudget = 32 * 1024 * 1024;

// What the user manager needs of the rest of the P2P client.
class IUserManagerHost {
 public:
  virtual ~IUserManagerHost() = default;
  // Our current tracker login: the header of every peer message carries them.
  virtual std::int32_t OwnUid() = 0;
  virtual std::uint32_t OwnToken() = 0;
  // The message counter shared with the tracker messages.
  virtual std::uint32_t NextSeq() = 0;
  // Ask the tracker for peers (it keeps its own pace).
  virtual void RequestPeerInfo() = 0;
  // Ask the tracker to make the peer connect to us; false when it cannot be sent.
  virtual bool SendHolepunchRequest(const tracker_msg::PeerRecord& target) = 0;
  // Configured rates (bytes per second) and whether downloading from peers
  // is allowed this turn (the write queue is not over its limit).
  virtual std::uint32_t DownloadLimit() = 0;
  virtual std::uint32_t UploadLimit() = 0;
};

class UserManager;

class P2pLinkHandle : public basicnet::BasicTcpPacketHandle {
 public:
  P2pLinkHandle(basicnet::NetPoller& poller, UserManager& owner, const tracker_msg::PeerRecord& record,
                bool holepunch);

  void OnPacket(std::string&& message) override;
  void OnConnect(bool ok) override;
  void OnSendResult(bool ok, std::uint32_t tag) override;
  void OnClose() override;
  void OnError() override;

  // "ip:port(uid)" for the log.
  std::string Describe() const;
  // The peer's address: the socket's remote, or else the record's TCP address.
  basicnet::Address PeerAddress() const;

  std::int32_t uid = -1;
  SourceId source = 0;  // the link's id with the block scheduler
  tracker_msg::PeerRecord record;
  bool holepunch = false;
  bool outgoing = false;
  bool identified = false;  // the peer's version arrived
  bool dropped = false;
  bool corrupt = false;     // sent a block that failed its MD5
  // One request sent whose answer (the block or a reply code) has not come.
  // It stays after its block is given back (held false): the peer still
  // serves it, and it still takes a place in the window.
  struct InFlight {
    HttpBlockRef block;
    bool held = true;  // the scheduler still counts the block as this link's
    bool pipelined = false;  // sent while others were in flight
  };
  std::deque<InFlight> requests;  // in the order sent
  // How many requests may be in flight; narrowed by a peer that answers BUSY.
  std::size_t window = kMaxRequestsInFlight;
  // When the requests last moved: the first one sent, or an answer came.
  std::uint32_t request_tick = 0;
  // The peer's requests waiting for room in our queue, in the order they came.
  std::deque<peer_msg::BlockRef> waiting;
  // (file id, distance from the file's peer start block), one per block the
  // peer has and we still need.
  std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
  std::uint64_t downloaded = 0;
  std::uint64_t uploaded = 0;
  std::uint32_t last_active = 0;
  std::uint32_t born = 0;  // when the link was made (its handshake deadline runs from here)

 protected:
  // Every read reports the partial frame to the owner's budget.
  bool TakeBytes(const char* data, std::size_t size) override;

 private:
  UserManager& owner_;
};

class P2pListenHandle : public basicnet::BasicTcpHandle {
 public:
  P2pListenHandle(basicnet::NetPoller& poller, UserManager& owner) : BasicTcpHandle(poller), owner_(owner) {}
  void OnAccept(platform::net::Socket socket, const basicnet::Address& peer) override;
  void OnError() override;

 private:
  UserManager& owner_;
};

// Counts for "stat".
struct PeerCounts {
  std::int32_t connections = 0;    // users and accepted links
  std::int32_t download_users = 0;  // users that sent us data
  std::int32_t upload_users = 0;    // users we sent data to
};

// The user manager's periods (tests shorten them).
struct UserManagerTiming {
  std::uint32_t clean_interval_ms = kCleanBadUserIntervalMs;
  std::uint32_t request_timeout_ms = kPeerRequestTimeoutMs;
  std::uint32_t silent_ms = kPeerSilentMs;
  PeerGuardLimits guard;
  std::size_t partial_frame_budget = kPartialFrameBudget;
};

class UserManager {
 public:
  using Random = std::function<std::uint32_t()>;
  UserManager(basicnet::NetPoller& poller, IDownloadStore& store, IUserManagerHost& host, BlockScheduler& scheduler,
              Random random = {}, UserManagerTiming timing = {});
  ~UserManager();
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Binds the listening port (the tracker's port search); 0 when none could
  // be bound. listen_ip: the address to listen on (all by default).
  std::uint16_t ListenPeer(std::uint32_t listen_ip = platform::net::kAnyIpv4);
  std::uint16_t listen_port() const { return listen_port_; }

  bool AddPeerInfo(const tracker_msg::PeerRecord& record, bool holepunch);
  void SetLinkAmountLimit(std::uint32_t n);
  void SetDownloadSpeed(std::uint32_t bytes_per_second);
  void SetUploadSpeed(std::uint32_t bytes_per_second);
  // Links per remote IP (0: no limit), and our own address, which is exempt.
  void SetIpLinkLimit(std::uint32_t n);
  void SetOwnAddress(std::uint32_t ip) { guard_.set_own_ip(ip); }
  void SetP2pEnabled(bool on) { p2p_enabled_ = on; }
  void SetDownloadingAllowed(bool on) { downloading_allowed_ = on; }

  // The periodic step of the driver thread.
  void Tick(bool still_downloading);
  // The download finished: nothing more is wanted from anyone.
  void ClearWanted();
  // Drops every link and closes the listener.
  void Stop();

  // A block completed (any thread).
  void OnBlockComplete(std::uint32_t file_id, std::uint32_t index);
  // For the file system: queues the notice; safe to call after the user
  // manager is gone (the queue is shared).
  std::function<void(std::uint32_t, std::uint32_t)> CompletionListener();

  std::uint64_t downloaded_bytes() const { return downloaded_; }
  std::uint64_t uploaded_bytes() const { return uploaded_; }
  PeerCounts Counts() const;
  std::uint32_t DownloadRate();  // bytes per second over the last window
  std::uint32_t UploadRate();
  // Refused: the exact address sent a corrupt block, or its IP has too many strikes.
  bool IsRefused(const basicnet::Address& a) const;
  const PeerGuard& guard() const { return guard_; }
  std::size_t partial_frame_bytes() const { return frame_budget_.total(); }
  std::size_t queued_records() const { return new_peers_.size() + holepunch_peers_.size() + proven_peers_.size(); }
  std::size_t user_count() const { return users_.size(); }
  std::size_t accepted_count() const { return accepted_.size(); }
  bool connecting() const { return connecting_; }
  std::uint32_t link_limit() const { return link_limit_; }

  // --- from the handles ---
  void OnPeerConnectResualt(P2pLinkHandle& link, bool ok);
  void OnPeerAccept(platform::net::Socket socket, const basicnet::Address& peer);
  void TcpIOHandler(P2pLinkHandle& link, std::string&& message);
  void OnPeerDrop(P2pLinkHandle& link);
  // After every read of a link: its partial frame against the budget.
  void OnPartialFrame(P2pLinkHandle& link);

  // A message left a link's queue: requests waiting for room go on.
  void OnLinkRoom(P2pLinkHandle& link);

  // Users are under their uid, accepted links unidentified, the connecting
  // flag matches a connecting user, and no link has more requests in flight
  // or waiting than its bounds.
  void CheckInvariant() const;

 private:
  using Link = P2pLinkHandle;
  bool Dispatch(Link& link, const peer_msg::Message& m);
  bool OnProtocalVersion(Link& link, const peer_msg::ProtocalVersion& m);
  bool OnFileBitMapRequest(Link& link, const peer_msg::FileBitMapRequest& m);
  bool OnFileBitMapReport(Link& link, const peer_msg::FileBitMapReport& m);
  bool OnFileBlockComplete(Link& link, const peer_msg::FileBlockComplete& m);
  bool OnReqFilePart(Link& link, const peer_msg::ReqFilePart& m);
  bool OnReqFilePartAck(Link& link, const peer_msg::ReqFilePartAck& m);
  bool OnReqFilePartSend(Link& link, const peer_msg::ReqFilePartSend& m);

  void ConnectPeerInfo(std::deque<tracker_msg::PeerRecord>& queue, bool holepunch);
  void ScheduleRequests();
  // Fills the link's window with the scheduler's picks.
  void ScheduleRequest(Link& link);
  // The link holds the block (the scheduler's pick); asks the peer for it.
  bool Request(Link& link, const HttpBlockRef& block);
  // Room for one more request on the link.
  bool WindowOpen(const Link& link) const;
  // The link gives back every block its requests still hold.
  void ReleaseHeld(Link& link);
  void ReleaseOne(Link& link, Link::InFlight& request);
  // The request the answer is for, found and taken off the link; requests
  // sent before it are given up (their blocks given back). The answered
  // one's block is left held: the caller gives it back once the answer is
  // handled, so that no other source takes it meanwhile. Nothing when the
  // block was not asked for.
  std::optional<Link::InFlight> TakeAnswered(Link& link, const peer_msg::BlockRef& b);
  // Answers the peer's waiting requests in order while the queue has room;
  // false when the link must end.
  bool ServeWaiting(Link& link);
  void ServeAllWaiting();
  // One request answered now (the block, FAIL or BUSY), or left waiting for
  // room in the queue, or the link must end.
  enum class Served { kAnswered, kNoRoom, kEnd };
  Served Serve(Link& link, const peer_msg::BlockRef& r, const HttpBlockRef& block);
  bool HasRoom(const Link& link, std::size_t bytes) const;
  void CleanBadUser();
  void CheckRequestTimeouts();
  // Links past their handshake deadline are dropped.
  void CheckHandshakes();
  // The link's IP gets the strike; when that refuses the IP, every link
  // with it is dropped.
  void GiveStrike(Link& link, Strike why);
  std::size_t LinksWithIp(std::uint32_t ip) const;
  bool LinkedTo(const basicnet::Address& a) const;
  // The oldest accepted link still in its handshake; nothing when none.
  Link* OldestHandshaking() const;
  void BroadcastCompletions();
  void Drop(Link& link, const char* why);
  void Bury();
  // The file's shape; false for an unknown file.
  struct Shape {
    std::uint32_t blocks = 0;
    std::uint32_t peer_start = 0;
  };
  std::optional<Shape> ShapeOf(std::uint32_t file_id);
  // The block the message names, checked against the file's block list.
  std::optional<HttpBlockRef> CheckedBlock(const peer_msg::BlockRef& b);
  bool AddWanted(Link& link, std::uint32_t file_id, const Shape& shape, std::uint32_t index);
  bool Send(Link& link, const std::string& message);
  tracker_msg::PacketHeader Header(std::uint32_t type);
  std::size_t LinkCount() const { return users_.size() + accepted_.size(); }
  void Queue(std::deque<tracker_msg::PeerRecord>& queue, const tracker_msg::PeerRecord& r);
  std::uint32_t Now() const { return poller_.Now(); }

  basicnet::NetPoller& poller_;
  IDownloadStore& store_;
  IUserManagerHost& host_;
  BlockScheduler& scheduler_;
  Random random_;
  UserManagerTiming timing_;

  std::map<std::int32_t, std::unique_ptr<Link>> users_;
  std::map<Link*, std::unique_ptr<Link>> accepted_;
  std::vector<std::unique_ptr<Link>> graveyard_;  // dropped, destroyed outside the poller's turn
  std::deque<tracker_msg::PeerRecord> new_peers_, holepunch_peers_, proven_peers_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> refused_;
  PeerGuard guard_;
  PartialFrameBudget frame_budget_;

  std::uint32_t link_limit_ = kDefaultLinkLimit;
  bool connecting_ = false;
  bool p2p_enabled_ = true;
  bool downloading_allowed_ = true;
  bool still_downloading_ = true;
  BandwidthLimiter download_limiter_{kStartPeerRate};
  BandwidthLimiter upload_limiter_{kStartPeerRate};
  std::uint64_t downloaded_ = 0;
  std::uint64_t uploaded_ = 0;
  std::uint32_t last_clean_ = 0;  // tick of the last clean-up (or of the start)

  std::unique_ptr<P2pListenHandle> listener_;
  std::uint16_t listen_port_ = 0;
  std::uint32_t listen_ip_ = platform::net::kAnyIpv4;  // outgoing links bind here too

  struct Notices {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
  };
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
};

}  // namespace zelt
