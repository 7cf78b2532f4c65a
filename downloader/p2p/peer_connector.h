// Who we are linked to. The connector keeps the table of links (users under
// their uid, accepted links until their handshake names them), listens on
// the peer port, connects to the peers the tracker names (three queues:
// hole punches first, then new records, then peers that once gave or took
// data; one attempt at a time, under the link limit), and decides which
// links go: at the limit an incoming connection evicts a connect in
// progress or the oldest link still in its handshake, and every interval
// the idlest link makes room.
//
// It also keeps the bans. A block that fails its MD5 names its sender
// exactly (a block comes whole from one peer), so that address (IP and
// port) is refused both ways for the rest of the run; the accepting side
// only knows the uid a peer claims, so refusal goes by address, never by
// uid. Against hosts that would take the peer port (PeerGuard): a link must
// complete its handshake within a deadline; each remote IP gets a few links;
// misbehaviour gives the IP strikes that decay, and an IP with too many is
// refused for a while whatever its source port (our own address, where
// other cores of this host are, is exempt from both); attempts to an
// address that failed are paced and an address that keeps failing is
// forgotten; and the partial frames of all links together stay within one
// memory budget, the link with the largest dropped beyond it.
//
// A link is always dropped through the owner (which gives its blocks back)
// and then leaves the table here (Remove); it is destroyed at the next Bury,
// outside the poller's turn. Runs under the poller's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/p2p/peer_guard.h"
#include "downloader/p2p/peer_link.h"
#include "downloader/p2p/tracker_messages.h"

namespace zelt {

inline constexpr std::uint32_t kDefaultLinkLimit = 50;
// Each of the three peer queues; the oldest record goes first when full.
inline constexpr std::size_t kMaxQueuedPeerRecords = 256;
// Addresses refused for the rest of the run (one per corrupt block at most).
inline constexpr std::size_t kMaxRefusedAddresses = 4096;
// Connections the kernel holds for the listener until it accepts them: room
// for a crowd that reconnects at once, so that a newcomer's connect is not
// dropped (and retried a second later) while the crowd is being refused.
inline constexpr int kPeerListenBacklog = 1024;

// What the connector needs of the link's owner.
class IPeerConnectorOwner {
 public:
  virtual ~IPeerConnectorOwner() = default;
  // A new link, its socket events going to the owner. outgoing: one we
  // connect to the record's address; else one we accepted.
  virtual std::unique_ptr<P2pLinkHandle> MakeLink(const tracker_msg::PeerRecord& record, bool holepunch,
                                                  bool outgoing) = 0;
  // Ends the link: its blocks given back, then Remove here.
  virtual void Drop(P2pLinkHandle& link, const char* why) = 0;
};

class PeerConnector;

class P2pListenHandle : public basicnet::BasicTcpHandle {
 public:
  P2pListenHandle(basicnet::NetPoller& poller, PeerConnector& owner) : BasicTcpHandle(poller), owner_(owner) {}
  void OnAccept(platform::net::Socket socket, const basicnet::Address& peer) override;
  void OnError() override;

 private:
  PeerConnector& owner_;
};

class PeerConnector {
 public:
  using Link = P2pLinkHandle;

  PeerConnector(basicnet::NetPoller& poller, IPeerConnectorOwner& owner, PeerGuardLimits guard,
                std::size_t partial_frame_budget, std::uint32_t clean_interval_ms);
  ~PeerConnector();
  PeerConnector(const PeerConnector&) = delete;
  PeerConnector& operator=(const PeerConnector&) = delete;

  // Binds the listening port, the first candidate from r1 and r2 (the
  // tracker's port search); 0 when none could be bound. Outgoing links bind
  // to listen_ip too.
  std::uint16_t Listen(std::uint32_t listen_ip, std::uint32_t r1, std::uint32_t r2);
  std::uint16_t listen_port() const { return listen_port_; }

  // Queues a record from the tracker; false when it is not to be tried.
  bool AddPeerInfo(const tracker_msg::PeerRecord& record, bool holepunch, std::int32_t own_uid);
  bool HasQueuedRecords() const { return queued_records() != 0; }
  // One connect from each queue that may start one now.
  void ConnectQueued();
  // The connect in progress ended; the link's owner goes on from here.
  void OnPeerConnectResualt(Link& link, bool ok);
  void OnPeerAccept(platform::net::Socket socket, const basicnet::Address& peer);

  // The peer's handshake arrived on the link, naming uid. An accepted link
  // takes its place under the uid: two peers that call each other at once
  // both keep the link the smaller uid started; any other second link under
  // a known uid is refused. False when the link must end.
  bool Admit(Link& link, std::int32_t uid, std::int32_t own_uid);
  // The handshake completed: an address we called is good.
  void HandshakeDone(Link& link);

  // The link leaves the table (the owner already gave its blocks back); a
  // peer that gave or took data is queued to be tried again.
  void Remove(Link& link);
  // A corrupt block came from `from` (over a link to `called`, when we
  // called it; port 0: none): both are refused for the run.
  void RefuseForGood(const basicnet::Address& from, const basicnet::Address& called);
  // The link's IP gets the strike; when that refuses the IP, every link with
  // it is dropped. who: the sender, for the log.
  void GiveStrike(Link& link, Strike why);
  void GiveStrike(const basicnet::Address& a, Strike why, const std::string& who);
  // Refused: the exact address sent a corrupt block, or its IP has too many strikes.
  bool IsRefused(const basicnet::Address& a) const;

  // Links past their handshake deadline are dropped.
  void CheckHandshakes();
  // At the link limit, once an interval: the idlest link is dropped.
  void CleanBadUser();
  // After every read of a link: its partial frame against the budget.
  void OnPartialFrame(Link& link);
  // Destroys the links dropped since the last call.
  void Bury();
  // Drops every link and closes the listener.
  void Stop();

  // The links at this moment (they stay valid until the next Bury; check
  // dropped() after dropping others).
  std::vector<Link*> Users() const;
  std::vector<Link*> AllLinks() const;

  void SetLinkAmountLimit(std::uint32_t n) { link_limit_ = n; }
  void SetIpLinkLimit(std::uint32_t n) { guard_.set_links_per_ip(n); }
  void SetOwnAddress(std::uint32_t ip) { guard_.set_own_ip(ip); }
  void SetP2pEnabled(bool on) { p2p_enabled_ = on; }

  const PeerGuard& guard() const { return guard_; }
  std::size_t partial_frame_bytes() const { return frame_budget_.total(); }
  std::size_t queued_records() const { return new_peers_.size() + holepunch_peers_.size() + proven_peers_.size(); }
  std::size_t user_count() const { return users_.size(); }
  std::size_t accepted_count() const { return accepted_.size(); }
  std::size_t LinkCount() const { return users_.size() + accepted_.size(); }
  bool connecting() const { return connecting_; }
  std::uint32_t link_limit() const { return link_limit_; }

  // Users are under their uid, accepted links unidentified, the connecting
  // flag matches a connecting user, and every link within its bounds.
  void CheckInvariant() const;

 private:
  void ConnectPeerInfo(std::deque<tracker_msg::PeerRecord>& queue, bool holepunch);
  void Queue(std::deque<tracker_msg::PeerRecord>& queue, const tracker_msg::PeerRecord& r);
  std::size_t LinksWithIp(std::uint32_t ip) const;
  bool LinkedTo(const basicnet::Address& a) const;
  // The oldest accepted link still in its handshake; nothing when none.
  Link* OldestHandshaking() const;
  std::uint32_t Now() const { return poller_.Now(); }

  basicnet::NetPoller& poller_;
  IPeerConnectorOwner& owner_;
  std::uint32_t clean_interval_ms_;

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
  std::uint32_t last_clean_ = 0;  // tick of the last clean-up (or of the start)

  std::unique_ptr<P2pListenHandle> listener_;
  std::uint16_t listen_port_ = 0;
  std::uint32_t listen_ip_ = platform::net::kAnyIpv4;
};

}  // namespace zelt
