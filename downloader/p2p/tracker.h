// The tracker client: logs in to every tracker of the task over one UDP
// socket, keeps the first that accepts as its tracker, sends it heartbeats,
// completion percentages and requests for peers, and hands the peers it
// names (and those that want to punch a hole to us) to its host.
//
// Only the trackers we sent Login to may accept or refuse us, and only the
// chosen tracker may name peers or relay a hole punch: every other datagram
// is dropped without a word, so a stranger can neither become our tracker
// nor steer us to addresses of his choosing. Someone who forges the tracker's
// address can still write a list of peers, so even from that address a list
// is taken only as the answer to a request of ours, and hole punches at a
// bounded pace (tracker_pace.h). A header's uid and token are its sender's
// and a tracker may leave them 0; a tracker that writes ours there instead
// (what its LoginAck gave us) proves it saw our login, which a forger did
// not: once the current tracker has done so, its lists and hole punches
// without them are dropped.
//
// A refusal, a tracker that does not answer and a failed socket all lead to
// a new Login, never at once: after a wait that grows from a second to a
// minute, so that a full tracker is not flooded by the cores it refuses.
//
// Everything runs under the poller's lock (the driver thread's turn).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/p2p/tracker_messages.h"
#include "downloader/p2p/tracker_pace.h"
#include "platform/net.h"

namespace zelt {

// The trackers as two parallel lists, as the configuration keeps them.
struct TrackerList {
  std::vector<std::string> ips;
  std::vector<std::uint16_t> ports;
};

// What the tracker client reads from and tells the rest of the core.
class ITrackerHost {
 public:
  virtual ~ITrackerHost() = default;
  virtual TrackerList Trackers() = 0;
  virtual std::uint16_t TcpListenPort() = 0;
  // Our own record's TCP address, announced in Login.
  virtual std::uint32_t OwnTcpIp() = 0;
  virtual std::uint16_t OwnTcpPort() = 0;
  virtual tracker_msg::Digest TorrentDigest() = 0;
  virtual std::uint32_t ReportIntervalPercent() = 0;
  virtual bool AllVerified() = 0;
  virtual double VerifiedFraction() = 0;
  // The message counter shared with the peer messages: taken, then counted on.
  virtual std::uint32_t NextSeq() = 0;
  // The UDP port bound (0 while searching).
  virtual void SetUdpPort(std::uint16_t port) = 0;
  // The tracker that accepted the login.
  virtual void SetMainServer(const std::string& ip, std::uint16_t port) = 0;
  virtual void AddPeer(const tracker_msg::PeerRecord& record, bool holepunch) = 0;
  // The address our UDP socket binds: all local addresses unless the core
  // was told its own.
  virtual std::uint32_t BindIp() { return platform::net::kAnyIpv4; }
};

// The port search: the first candidate from two random draws, then steps of
// 37 wrapping within 1025..49149.
inline constexpr std::uint32_t kPortSpan = 48125;
inline constexpr std::uint32_t kFirstPort = 1025;
inline constexpr int kMaxPortAttempts = 1000;
std::uint16_t FirstPortCandidate(std::uint32_t r1, std::uint32_t r2);
std::uint16_t NextPortCandidate(std::uint16_t port);

inline constexpr std::uint32_t kHeartbeatIntervalMs = 15000;
inline constexpr std::uint32_t kPeerRequestIntervalMs = 1000;

class Tracker;

class TrackerUdpHandle : public basicnet::BasicUdpHandle {
 public:
  TrackerUdpHandle(basicnet::NetPoller& poller, Tracker& owner);

  void OnRecv(const char* data, std::size_t size, const basicnet::Address& from) override;
  void OnError() override;
  void OnSendToResult(bool ok) override;
  // An empty or over-long datagram is dropped; only a failing socket ends
  // the login.
  void OnReadable() override;
  // Datagrams taken off the socket, dropped ones included.
  std::uint64_t datagrams_read() const { return datagrams_read_; }

 private:
  Tracker& owner_;
  std::uint64_t datagrams_read_ = 0;
};

class Tracker {
 public:
  using Random = std::function<std::uint32_t()>;
  // random: the draws of the port search and of the waits between logins
  // (the runtime's generator by default).
  Tracker(basicnet::NetPoller& poller, ITrackerHost& host, Random random = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Logs in at once (the start); every later Login comes from Tick when the
  // wait since the last one has passed.
  void Login();
  bool Logout();
  // Each driver turn: a Login when one is due, the heartbeat, then a
  // percentage report when due.
  void Tick();
  bool ReportPercent(bool forced);
  bool RequestPeerInfo();
  // To the current tracker, at once or queued; false when not logged in.
  bool SendToTracker(std::string_view datagram, bool immediate);

  void OnRecv(const char* data, std::size_t size, const basicnet::Address& from);
  // The socket failed: log in again on a new port, after the wait.
  void OnDrop();

  bool logged_in() const { return logged_in_; }
  std::int32_t uid() const { return uid_; }
  std::uint32_t token() const { return token_; }
  const basicnet::Address& current() const { return current_; }
  std::uint16_t udp_port() const { return udp_port_; }
  int last_percent() const { return last_percent_; }
  std::uint64_t datagrams_read() const { return handle_.datagrams_read(); }

 private:
  void OnLoginAck(std::string_view d, const basicnet::Address& from);
  void OnLoginRefuse(const basicnet::Address& from);
  void OnNewPeers(std::string_view d);
  void OnHolepunch(std::string_view d, std::uint32_t now);
  void Offer(const tracker_msg::PeerRecord& record, bool holepunch);
  bool AskedForLogin(const basicnet::Address& from) const;
  // Whether a list or hole punch from the current tracker's address is taken
  // as the tracker's own: it carries our uid and token (and from then on
  // every one must), or the tracker has never written them.
  bool Vouched(const tracker_msg::PacketHeader& header);
  bool BindSomePort();
  std::string Header(std::uint32_t type);

  basicnet::NetPoller& poller_;
  ITrackerHost& host_;
  Random random_;
  TrackerUdpHandle handle_;
  bool logged_in_ = false;
  basicnet::Address current_{0, 0};
  std::vector<basicnet::Address> asked_;  // the trackers of the last Login
  std::int32_t uid_ = -1;
  std::uint32_t token_ = 0;
  std::uint16_t udp_port_ = 0;
  // Tick values (wrapping): compared by platform::clock's helpers only.
  std::uint32_t next_heartbeat_ = 0;
  bool asked_peers_ = false;
  std::uint32_t last_peer_request_ = 0;
  int last_percent_ = 0;
  LoginBackoff backoff_;
  std::uint32_t last_login_at_ = 0;
  TrackerNewsGate news_;
  bool tracker_vouches_ = false;  // the current tracker writes our uid and token
};

}  // namespace zelt
