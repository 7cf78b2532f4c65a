/*
 * Keeps the core's UDP login with one tracker out of the configured list. Login binds a random
 * port in a fixed range and sends Login to every listed tracker. The first accepted
 * acknowledgement becomes current_, and its uid and token go into later headers. Tick logs in
 * again when the backoff allows, sends heartbeats and throttled percent reports. Peer lists and
 * hole-punch notices are taken only from current_, as paced by news_. Socket errors, failed sends
 * and refusals clear logged_in_ and tell the backoff. Entry points take the poller's recursive
 * mutex, so nested calls such as Tick into Login can lock it again.
 */
#include "downloader/p2p/tracker.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "downloader/framework/log.h"
#include "downloader/net/net_limits.h"
#include "platform/clock.h"

namespace zelt {

namespace tm = tracker_msg;
namespace pn = platform::net;
using basicnet::Address;

namespace {

constexpr const char* kModule = "Tracker";

}  // namespace

// r1 * r2 wraps in 32 bits. The result lies in [kFirstPort, kFirstPort + kPortSpan).
std::uint16_t FirstPortCandidate(std::uint32_t r1, std::uint32_t r2) {
  return static_cast<std::uint16_t>((r1 * r2) % kPortSpan + kFirstPort);
}

// The result stays in the same range as FirstPortCandidate, so BindSomePort walks ports inside it
// until it meets the first one again.
std::uint16_t NextPortCandidate(std::uint16_t port) {
  return static_cast<std::uint16_t>((port - 988u) % kPortSpan + kFirstPort);
}

// ---------------------------------------------------------------- handle

TrackerUdpHandle::TrackerUdpHandle(basicnet::NetPoller& poller, Tracker& owner)
    : BasicUdpHandle(poller), owner_(owner) {}

void TrackerUdpHandle::OnRecv(const char* data, std::size_t size, const Address& from) {
  owner_.OnRecv(data, size, from);
}

// A socket error ends the login. OnDrop closes the socket and tells the backoff.
void TrackerUdpHandle::OnError() {
  ZLOG(log::kWarning, kModule, "TrackerUdpHandle::OnError");
  owner_.OnDrop();
}

// Only a failure acts: the socket is closed before OnDrop marks the login lost.
void TrackerUdpHandle::OnSendToResult(bool ok) {
  if (ok) return;
  ZLOG(log::kWarning, kModule, "TrackerUdpHandle::OnSendToResult err");
  Close();
  owner_.OnDrop();
}

void TrackerUdpHandle::OnReadable() {
  const std::uint32_t now = poller_.Now();
  // One spare byte lets a datagram longer than the maximum show as n > kMaxDatagramBytes instead
  // of fitting exactly.
  char buffer[kMaxDatagramBytes + 1];
  // ReadAllowance caps what one pass reads, and any datagrams left stay queued in the socket.
  while (socket_.IsOpen() && ReadAllowance(now) > 0) {
    Address from;
    std::int64_t n = socket_.RecvFrom(buffer, sizeof buffer, &from);
    if (n < 0) {
      // Would-block means the socket is drained, which is the normal end of the loop.
      if (pn::LastError() == pn::kWSAEWOULDBLOCK) return;
      Close();
      OnError();
      return;
    }
    // Counted before the size check, so dropped datagrams also spend the allowance.
    ConsumeRead(static_cast<std::uint64_t>(n), now);
    ++datagrams_read_;
    // Anyone can send an empty or over-long datagram: it is dropped, the
    // socket stays.
    if (n == 0 || static_cast<std::size_t>(n) > kMaxDatagramBytes) continue;
    OnRecv(buffer, static_cast<std::size_t>(n), from);
  }
}

// ---------------------------------------------------------------- tracker

Tracker::Tracker(basicnet::NetPoller& poller, ITrackerHost& host, Random random)
    : poller_(poller),
      host_(host),
      random_(random ? std::move(random) : [] { return static_cast<std::uint32_t>(std::rand()); }),
      handle_(poller, *this),
      backoff_(random_) {
  // random_ falls back to std::rand when no generator is given, and backoff_ is handed that same
  // generator.
  ZLOG(log::kInfo, kModule, "每%d秒一次心跳", static_cast<int>(kHeartbeatIntervalMs / 1000));
  ZLOG(log::kInfo, kModule, "每%d秒一次向tracker请求peer信息", static_cast<int>(kPeerRequestIntervalMs / 1000));
}

Tracker::~Tracker() {
  // Under the poller's lock, the handle leaves the poller before its socket is closed.
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  poller_.Unregister(&handle_);
  handle_.Close();
}

std::string Tracker::Header(std::uint32_t type) {
  // Before the first acknowledgement, uid_ and token_ still hold their initial values.
  return tm::EncodeHeaderOnly(tm::MakeHeader(type, host_.NextSeq(), uid_, token_));
}

bool Tracker::BindSomePort() {
  // At most kMaxPortAttempts binds are tried, and the walk stops early if it comes back to the
  // first port. On failure the socket is closed.
  const std::uint32_t r1 = random_(), r2 = random_();
  const std::uint16_t first = FirstPortCandidate(r1, r2);
  std::uint16_t port = first;
  for (int failed = 0; failed < kMaxPortAttempts;) {
    if (handle_.Bind(port, host_.BindIp())) {
      ZLOG(log::kNotice, kModule, "Tracker::Login 绑定udp端口成功 port=%u", static_cast<unsigned>(port));
      return true;
    }
    ZLOG(log::kWarning, kModule, "Tracker::Login 绑定udp端口失败 port=%u", static_cast<unsigned>(port));
    ++failed;
    port = NextPortCandidate(port);
    if (port == first) break;
  }
  handle_.Close();
  return false;
}

void Tracker::Login() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  // Returns without counting an attempt when already logged in, when the list is empty, or when
  // its ip and port lists differ in length.
  if (logged_in_) return;
  ZLOG(log::kInfo, kModule, "Tracker::Login 1");
  const TrackerList list = host_.Trackers();
  if (list.ips.empty() || list.ips.size() != list.ports.size()) return;
  ZLOG(log::kInfo, kModule, "Tracker::Login 2");
  // Whatever becomes of this attempt, the next waits its turn.
  last_login_at_ = poller_.Now();
  backoff_.OnLoginSent(last_login_at_);
  // The host is told port 0 while rebinding. asked_ is emptied so that acknowledgements to an
  // earlier attempt no longer pass AskedForLogin.
  host_.SetUdpPort(0);
  asked_.clear();
  if (!BindSomePort()) return;
  udp_port_ = handle_.LocalPort().value_or(0);
  host_.SetUdpPort(udp_port_);
  // The handle is registered only once, and later Logins reuse that registration.
  if (!poller_.IsRegistered(&handle_)) poller_.Register(&handle_);

  tm::Login login;
  login.header = tm::MakeHeader(tm::kLogin, host_.NextSeq(), uid_, token_);
  login.listen_port = host_.TcpListenPort();
  login.tcp_ip = host_.OwnTcpIp();
  login.tcp_port = host_.OwnTcpPort();
  login.digest = host_.TorrentDigest();
  const std::string datagram = tm::EncodeLogin(login);
  ZLOG(log::kInfo, kModule, "Tracker::Login 3 %d个tracker信息", static_cast<int>(list.ips.size()));
  for (std::size_t i = 0; i < list.ips.size(); ++i) {
    // Only parsable IPv4 addresses are sent to and recorded in asked_, so an ack can be matched
    // against them.
    auto ip = pn::ParseIpv4(list.ips[i]);
    if (!ip) continue;  // a name we cannot send to
    const Address to{*ip, list.ports[i]};
    asked_.push_back(to);
    ZLOG(log::kInfo, kModule, "Tracker::Login 给%s发送Login消息", to.ToString().c_str());
    handle_.SendToNow(datagram, to);
  }
}

bool Tracker::Logout() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  // Returns false when not logged in. logged_in_ is cleared before the Logout is sent to current_.
  if (!logged_in_) return false;
  logged_in_ = false;
  handle_.SendToNow(Header(tm::kLogout), current_);
  ZLOG(log::kInfo, kModule, "Tracker::Logout 给%s发送Logout消息", current_.ToString().c_str());
  return true;
}

void Tracker::Tick() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  const std::uint32_t now = poller_.Now();
  // Login is retried only while logged out and only when the backoff says it is due.
  if (!logged_in_ && backoff_.Due(now)) {
    ZLOG(log::kNotice, kModule, "Tracker::Tick login again after %u ms",
         static_cast<unsigned>(platform::clock::TicksSince(last_login_at_, now)));
    Login();
  }
  if (logged_in_ && platform::clock::TickPassed(now, next_heartbeat_)) {
    // The next deadline counts from now, not from the missed one, so a late tick sends one
    // heartbeat and not a burst.
    next_heartbeat_ = now + kHeartbeatIntervalMs;  // wraps with the tick
    handle_.SendTo(Header(tm::kHeartbeat), current_);
  }
  // Called every tick. ReportPercent itself decides whether anything is sent.
  ReportPercent(false);
}

bool Tracker::ReportPercent(bool forced) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  if (!logged_in_) return false;
  int value;
  if (host_.AllVerified()) {
    value = 100;
    // 100 is sent only when everything is verified, and only once unless forced.
    if (!forced && last_percent_ == 100) return false;
  } else {
    // Truncation makes 0.999 report 99. E.g. with an interval of 5 and last 40: 0.44 gives 44 and
    // is held back, while 0.45 gives 45, is sent and becomes the new base.
    value = static_cast<int>(std::clamp(host_.VerifiedFraction(), 0.0, 1.0) * 100.0);
    if (!forced && value < last_percent_ + static_cast<int>(host_.ReportIntervalPercent())) return false;
  }
  last_percent_ = value;
  ZLOG(log::kInfo, kModule, "Tracker::ReportPercent 向%s发送百分比报告 pct=%d", current_.ToString().c_str(), value);
  tm::ReportPercent m;
  m.header = tm::MakeHeader(tm::kReportPercent, host_.NextSeq(), uid_, token_);
  m.percent = static_cast<std::uint8_t>(value);
  return handle_.SendTo(tm::EncodeReportPercent(m), current_);
}

bool Tracker::RequestPeerInfo() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  const std::uint32_t now = poller_.Now();
  if (!logged_in_) return false;
  // Asked only when the core knows no peer: the last request may be days old.
  if (asked_peers_ && platform::clock::TicksSince(last_peer_request_, now) <= kPeerRequestIntervalMs) return false;
  ZLOG(log::kInfo, kModule, "Tracker::RequestPeerInfo 向%s请求peer信息", current_.ToString().c_str());
  // The request time is recorded before the send, so a failed send also waits out the interval.
  // news_ expects an answer only when the send succeeded.
  asked_peers_ = true;
  last_peer_request_ = now;
  if (!handle_.SendTo(Header(tm::kRequestPeerInfo), current_)) return false;
  news_.OnPeersAsked();
  return true;
}

bool Tracker::SendToTracker(std::string_view datagram, bool immediate) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  if (!logged_in_) return false;
  return immediate ? handle_.SendToNow(datagram, current_) : handle_.SendTo(datagram, current_);
}

void Tracker::OnDrop() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  ZLOG(log::kWarning, kModule, "Tracker::OnDrop udp出现问题 重新登录");
  // The backoff learns when the login was lost, and Tick logs in again once it reports Due.
  logged_in_ = false;
  handle_.Close();
  backoff_.OnLost(poller_.Now());
}

bool Tracker::AskedForLogin(const Address& from) const {
  return std::find(asked_.begin(), asked_.end(), from) != asked_.end();
}

bool Tracker::Vouched(const tm::PacketHeader& h) {
  // Once one message carries our uid and token, every later one must too; before that, any header
  // passes. E.g. a NewPeers with another token is accepted until the first matching message
  // arrives, and dropped after it.
  if (h.uid == uid_ && h.token == token_) {
    if (!tracker_vouches_) ZLOG(log::kInfo, kModule, "Tracker: the tracker names our login in its messages");
    tracker_vouches_ = true;
    return true;
  }
  if (tracker_vouches_) ZLOG(log::kInfo, kModule, "Tracker: message type=%u without our login dropped", h.type);
  return !tracker_vouches_;
}

void Tracker::OnRecv(const char* data, std::size_t size, const Address& from) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  ZLOG(log::kTrace, kModule, "Tracker::OnRecv len=%u addr=%s", static_cast<unsigned>(size),
       from.ToString().c_str());
  const std::string_view d(data, size);
  auto header = tm::DecodeHeader(d);
  if (!header) return;
  // Acks and refusals count only from trackers this Login asked. Peer news counts only from
  // current_ while logged in. Other types are ignored.
  switch (header->type) {
    case tm::kLoginAck:
      if (AskedForLogin(from)) OnLoginAck(d, from);
      break;
    case tm::kLoginRefuse:
      if (AskedForLogin(from)) OnLoginRefuse(from);
      break;
    case tm::kNewPeers:
      if (logged_in_ && from == current_ && Vouched(*header)) OnNewPeers(d);
      break;
    case tm::kHolepunch:
      if (logged_in_ && from == current_ && Vouched(*header)) OnHolepunch(d, poller_.Now());
      break;
    default:
      break;
  }
}

void Tracker::OnLoginAck(std::string_view d, const Address& from) {
  auto ack = tm::DecodeLoginAck(d);
  if (!ack) return;
  // While logged out, the first ack with result 0 wins. A nonzero result is ignored, and acks from
  // other trackers can still arrive.
  if (!logged_in_) {
    if (ack->result != 0) return;
    logged_in_ = true;
    current_ = from;
    host_.SetMainServer(from.IpText(), from.port);
    uid_ = ack->uid;
    token_ = ack->token;
    backoff_.OnAccepted();
    // The first heartbeat goes out on the next tick; from then on each tick
    // looks at the deadline, so it never lies far behind.
    next_heartbeat_ = poller_.Now() - 1;
    // news_ and tracker_vouches_ restart for the new tracker, and the first percent report is
    // forced out.
    news_.Reset(poller_.Now());
    tracker_vouches_ = false;
    ZLOG(log::kNotice, kModule, "Tracker::OnLoginAck 收到%s的Login响应 将其视作tracker self_id=%d",
         from.ToString().c_str(), uid_);
    ReportPercent(true);
    return;
  }
  // A repeated ack from current_ is ignored. Any other tracker that accepts us later is sent
  // Logout.
  if (from == current_) return;
  ZLOG(log::kNotice, kModule, "Tracker::OnLoginAck 收到%s的Login响应 但已经拥有tracker", from.ToString().c_str());
  handle_.SendToNow(Header(tm::kLogout), from);
}

void Tracker::OnLoginRefuse(const Address& from) {
  // A tracker other than ours cannot end our login.
  if (logged_in_ && from != current_) return;
  ZLOG(log::kWarning, kModule, "Tracker::OnLoginRefuse 收到%s的拒绝", from.ToString().c_str());
  // Refused before the login: the next Login is already due at its time.
  logged_in_ = false;
  backoff_.OnLost(poller_.Now());
}

void Tracker::Offer(const tm::PeerRecord& r, bool holepunch) {
  // Records without a positive uid, or naming us, are dropped.
  if (r.uid < 1 || r.uid == uid_) {
    ZLOG(log::kInfo, kModule, holepunch ? "Tracker::OnHolepunch self peer info uid=%d"
                                        : "Tracker::OnNewPeers self peer info uid=%d", r.uid);
    return;
  }
  // When the two addresses differ, the peer is offered once as given and once with tcp_ip set to
  // udp_ip. Equal addresses give one AddPeer call.
  if (r.tcp_ip != r.udp_ip) host_.AddPeer(r, holepunch);
  tm::PeerRecord via_udp = r;
  via_udp.tcp_ip = r.udp_ip;
  host_.AddPeer(via_udp, holepunch);
}

void Tracker::OnNewPeers(std::string_view d) {
  auto m = tm::DecodeNewPeers(d);
  if (!m) return;
  // Only a list the core asked for passes TakePeers. An unasked list is logged and dropped.
  if (!news_.TakePeers()) {
    ZLOG(log::kInfo, kModule, "Tracker::OnNewPeers unasked num=%d dropped", m->count);
    return;
  }
  ZLOG(log::kInfo, kModule, "Tracker::OnNewPeers num=%d", m->count);
  for (std::size_t i = 0; i < m->used(); ++i) {
    const tm::PeerRecord& r = m->records[i];
    ZLOG(log::kInfo, kModule, "Tracker::OnNewPeers uid=%d tcp=%s:%d udp=%s:%d", r.uid, tm::IpText(r.tcp_ip).c_str(),
         r.tcp_port, tm::IpText(r.udp_ip).c_str(), r.udp_port);
    Offer(r, false);
  }
}

void Tracker::OnHolepunch(std::string_view d, std::uint32_t now) {
  auto m = tm::DecodeHolepunch(d);
  if (!m) return;
  const tm::PeerRecord& r = m->from;
  // TakeHolepunch paces notices by time, and those over the pace are dropped.
  if (!news_.TakeHolepunch(now)) {
    ZLOG(log::kInfo, kModule, "Tracker::OnHolepunch uid=%d over the pace dropped", r.uid);
    return;
  }
  ZLOG(log::kInfo, kModule, "Tracker::OnHolepunch uid=%d tcp=%s:%d udp=%s:%d", r.uid, tm::IpText(r.tcp_ip).c_str(),
       r.tcp_port, tm::IpText(r.udp_ip).c_str(), r.udp_port);
  Offer(r, true);
}

}  // namespace zelt
