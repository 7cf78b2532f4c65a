// The user manager: the peer half of the P2P client, with four parts beside
// it. PeerConnector (peer_connector.h) keeps the links and the bans: it
// listens, connects to the peers the tracker names, evicts and refuses.
// P2pLinkHandle (peer_link.h) is one link's books: handshake state, the
// blocks its peer has, our requests in flight and its requests waiting.
// PeerScheduling (peer_scheduling.h) tells the block scheduler what the
// peers have and gives back what the links held. PeerBlockIntake
// (peer_block_intake.h) takes large blocks into the store on a worker, so
// that checking one does not stall the links. The user manager itself
// speaks the peer messages on every link and drives the four: the version
// handshake, bitmaps and completion notices in, filling each link's request
// window with the scheduler's picks, taking the blocks that arrive into the
// store, serving the blocks peers ask for, broadcasting the blocks that
// complete here, the rate limits, and the periodic tick.
//
// Requests are pipelined: a peer serves its link's requests in the order
// they came, so an answer to a later request means the earlier ones
// unanswered so far were dropped, and their blocks go back to Free at once.
// A peer of the one-at-a-time kind answers BUSY to a request that does not
// fit its queue; with other requests still in flight that only narrows the
// link's window (alone, it still ends the link). Serving, a request that
// does not fit our link's queue waits for room in a short queue of its own
// instead of being refused.
//
// A block comes whole from one peer, so a block that fails its MD5 names its
// sender exactly: that link is dropped, its record is never tried again, and
// its address is refused both ways for the rest of the run.
//
// Everything runs under the poller's lock: the poller's turn and its
// callbacks, the tick, and other threads' calls (the statistics), which
// take the lock themselves. The block scheduler has a lock of its own, which
// the HTTP threads take too. The completion listener may be called from any
// thread without either lock: it only queues the notice, and the tick sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/net/bandwidth_limiter.h"
#include "downloader/net/basicnet.h"
#include "downloader/net/block_scheduler.h"
#include "downloader/p2p/download_store.h"
#include "downloader/p2p/peer_block_intake.h"
#include "downloader/p2p/peer_connector.h"
#include "downloader/p2p/peer_guard.h"
#include "downloader/p2p/peer_link.h"
#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/peer_scheduling.h"
#include "downloader/p2p/tracker_messages.h"

namespace zelt {

inline constexpr std::uint32_t kCleanBadUserIntervalMs = 10000;
inline constexpr std::uint32_t kStartPeerRate = 5242880;
// A request that gets no answer for this long ends its link, so that a peer
// that stalls cannot hold a block (the blocks go back to Free).
inline constexpr std::uint32_t kPeerRequestTimeoutMs = 30000;
// A request that gets no answer for this long makes its link silent: what
// its peer announces no longer keeps the CDN or the end game from those
// blocks, until the link delivers again (or ends at the time-out above).
inline constexpr std::uint32_t kPeerSilentMs = 5000;
// Completion notices waiting for the tick (a notice per block at most once).
inline constexpr std::size_t kMaxPendingNotices = 1 << 20;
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

class UserManager : private IPeerLinkOwner, private IPeerConnectorOwner {
 public:
  using Random = std::function<std::uint32_t()>;
  UserManager(basicnet::NetPoller& poller, IDownloadStore& store, IUserManagerHost& host, BlockScheduler& scheduler,
              Random random = {}, UserManagerTiming timing = {});
  ~UserManager() override;
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // Binds the listening port (the tracker's port search); 0 when none could
  // be bound. listen_ip: the address to listen on (all by default).
  std::uint16_t ListenPeer(std::uint32_t listen_ip = platform::net::kAnyIpv4);
  std::uint16_t listen_port() const { return connector_.listen_port(); }

  bool AddPeerInfo(const tracker_msg::PeerRecord& record, bool holepunch);
  void SetLinkAmountLimit(std::uint32_t n);
  void SetDownloadSpeed(std::uint32_t bytes_per_second);
  void SetUploadSpeed(std::uint32_t bytes_per_second);
  // Links per remote IP (0: no limit), and our own address, which is exempt.
  void SetIpLinkLimit(std::uint32_t n);
  void SetOwnAddress(std::uint32_t ip) { connector_.SetOwnAddress(ip); }
  void SetP2pEnabled(bool on) { connector_.SetP2pEnabled(on); }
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
  bool IsRefused(const basicnet::Address& a) const { return connector_.IsRefused(a); }
  const PeerGuard& guard() const { return connector_.guard(); }
  std::size_t partial_frame_bytes() const { return connector_.partial_frame_bytes(); }
  std::size_t queued_records() const { return connector_.queued_records(); }
  std::size_t user_count() const { return connector_.user_count(); }
  std::size_t accepted_count() const { return connector_.accepted_count(); }
  bool connecting() const { return connector_.connecting(); }
  std::uint32_t link_limit() const { return connector_.link_limit(); }

  // The connector's table and every link within its bounds.
  void CheckInvariant() const { connector_.CheckInvariant(); }

 private:
  using Link = P2pLinkHandle;
  using Shape = PeerScheduling::Shape;

  // --- IPeerLinkOwner: a link's socket events ---
  void OnPeerConnectResualt(Link& link, bool ok) override;
  void TcpIOHandler(Link& link, std::string&& message) override;
  void OnPeerDrop(Link& link) override;
  void OnPartialFrame(Link& link) override { connector_.OnPartialFrame(link); }
  // A message left a link's queue: requests waiting for room go on.
  void OnLinkRoom(Link& link) override;
  // --- IPeerConnectorOwner ---
  std::unique_ptr<Link> MakeLink(const tracker_msg::PeerRecord& record, bool holepunch, bool outgoing) override;
  void Drop(Link& link, const char* why) override;

  bool Dispatch(Link& link, const peer_msg::Message& m);
  bool OnProtocalVersion(Link& link, const peer_msg::ProtocalVersion& m);
  bool OnFileBitMapRequest(Link& link, const peer_msg::FileBitMapRequest& m);
  bool OnFileBitMapReport(Link& link, const peer_msg::FileBitMapReport& m);
  bool OnFileBlockComplete(Link& link, const peer_msg::FileBlockComplete& m);
  bool OnReqFilePart(Link& link, const peer_msg::ReqFilePart& m);
  bool OnReqFilePartAck(Link& link, const peer_msg::ReqFilePartAck& m);
  bool OnReqFilePartSend(Link& link, const peer_msg::ReqFilePartSend& m);

  void ScheduleRequests();
  // Fills the link's window with the scheduler's picks.
  void ScheduleRequest(Link& link);
  // The link holds the block (the scheduler's pick); asks the peer for it.
  bool Request(Link& link, const HttpBlockRef& block);
  // Answers the peer's waiting requests in order while the queue has room;
  // false when the link must end.
  bool ServeWaiting(Link& link);
  void ServeAllWaiting();
  // One request answered now (the block, FAIL or BUSY), or left waiting for
  // room in the queue, or the link must end.
  enum class Served { kAnswered, kNoRoom, kEnd };
  Served Serve(Link& link, const peer_msg::BlockRef& r, const HttpBlockRef& block);
  void CheckRequestTimeouts();
  void BroadcastCompletions();
  // A block that came over a link, as its result needs it once the link may
  // be gone.
  struct Arrival {
    SourceId source = 0;
    basicnet::Address from;
    basicnet::Address called;  // the address we called (unset for an accepted link)
    HttpBlockRef block;
  };
  // The store took the block (counted, announced), or it was corrupt (its
  // sender refused and dropped), or there was no such file (the link
  // dropped). link: nullptr when it is gone. t: how long the answer took.
  void AfterWrite(Link* link, const Arrival& a, IDownloadStore::PeerWrite w, std::uint32_t t);
  // The worker's results: holds given back, each handled as above.
  void TakeIntakeResults();
  // The live link of the source; nullptr when none.
  Link* LinkOf(SourceId source) const;
  // The block the message names, checked against the file's block list.
  std::optional<HttpBlockRef> CheckedBlock(const peer_msg::BlockRef& b);
  tracker_msg::PacketHeader Header(std::uint32_t type);
  std::uint32_t Now() const { return poller_.Now(); }

  basicnet::NetPoller& poller_;
  IDownloadStore& store_;
  IUserManagerHost& host_;
  Random random_;
  UserManagerTiming timing_;
  // Before the connector: its links read them until they are destroyed.
  BandwidthLimiter download_limiter_{kStartPeerRate};
  BandwidthLimiter upload_limiter_{kStartPeerRate};
  PeerScheduling scheduling_;
  PeerConnector connector_;
  PeerBlockIntake intake_{[this](const HttpBlockRef& b, const char* data) {
    return store_.WriteFromPeer(b.file_id, data, b.start, b.length);
  }};
  // The message being handled (TcpIOHandler): a block may take it to the intake.
  std::string* in_hand_ = nullptr;

  bool downloading_allowed_ = true;
  bool still_downloading_ = true;
  std::uint64_t downloaded_ = 0;
  std::uint64_t uploaded_ = 0;

  struct Notices {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
  };
  std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
};

}  // namespace zelt
