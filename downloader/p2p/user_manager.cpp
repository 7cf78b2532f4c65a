#include "downloader/p2p/user_manager.h"

#include <algorithm>
#include <cstdlib>

#include "downloader/framework/log.h"
#include "downloader/p2p/tracker.h"
#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {
namespace {

constexpr const char* kModule = "UserManager";
namespace pm = peer_msg;
namespace tm = tracker_msg;
using basicnet::Address;

std::uint32_t Distance(std::uint32_t peer_start, std::uint32_t index, std::uint32_t n) {
  return (peer_start + n - index % n) % n;
}

}  // namespace

// ---------------------------------------------------------------- link

P2pLinkHandle::P2pLinkHandle(basicnet::NetPoller& poller, UserManager& owner, const tm::PeerRecord& r,
                             bool hp)
    : BasicTcpPacketHandle(poller), record(r), holepunch(hp), owner_(owner) {
  SetQueueLimit(static_cast<std::uint32_t>(pm::kMaxPeerMessage));
  SetTimeout(kPeerLinkTimeoutMs);
}

void P2pLinkHandle::OnPacket(std::string&& message) {
  if (dropped) return;
  owner_.TcpIOHandler(*this, std::move(message));
}

void P2pLinkHandle::OnConnect(bool ok) {
  if (dropped) return;
  owner_.OnPeerConnectResualt(*this, ok);
}

void P2pLinkHandle::OnSendResult(bool ok, std::uint32_t /*tag*/) {
  if (dropped) return;
  if (ok) {
    if (!waiting.empty()) owner_.OnLinkRoom(*this);
    return;
  }
  ZLOG(log::kWarning, kModule, "UserManager::P2pLinkHandle::OnSendResult fail %s", Describe().c_str());
  owner_.OnPeerDrop(*this);
}

void P2pLinkHandle::OnClose() {
  if (dropped) return;
  ZLOG(log::kInfo, kModule, "UserManager::P2pLinkHandle::OnClose %s", Describe().c_str());
  owner_.OnPeerDrop(*this);
}

bool P2pLinkHandle::TakeBytes(const char* data, std::size_t size) {
  const bool alive = BasicTcpPacketHandle::TakeBytes(data, size);
  if (dropped) return false;
  owner_.OnPartialFrame(*this);
  return alive && !dropped && state() == basicnet::kConnected;
}

void P2pLinkHandle::OnError() {
  if (dropped) return;
  ZLOG(log::kWarning, kModule, "UserManager::P2pLinkHandle::OnError %s", Describe().c_str());
  owner_.OnPeerDrop(*this);
}

Address P2pLinkHandle::PeerAddress() const {
  if (remote().port != 0) return remote();
  return Address{record.tcp_ip, record.tcp_port};
}

std::string P2pLinkHandle::Describe() const { return PeerAddress().ToString() + "(" + std::to_string(uid) + ")"; }

void P2pListenHandle::OnAccept(platform::net::Socket socket, const basicnet::Address& peer) {
  owner_.OnPeerAccept(std::move(socket), peer);
}

void P2pListenHandle::OnError() { ZLOG(log::kError, kModule, "UserManager::P2pListenHandle::OnError"); }

// ---------------------------------------------------------------- manager

UserManager::UserManager(basicnet::NetPoller& poller, IDownloadStore& store, IUserManagerHost& host,
                         BlockScheduler& scheduler, Random random, UserManagerTiming timing)
    : poller_(poller),
      store_(store),
      host_(host),
      scheduler_(scheduler),
      random_(std::move(random)),
      timing_(timing),
      guard_(timing.guard),
      frame_budget_(timing.partial_frame_budget) {
  // The first clean-up comes one interval after the start, so that the
  // first links get their chance.
  last_clean_ = Now();
  if (!random_) random_ = [] { return static_cast<std::uint32_t>(std::rand()); };
}

UserManager::~UserManager() { Stop(); }

void UserManager::CheckInvariant() const {
  bool any_connecting = false;
  for (const auto& [uid, link] : users_) {
    KESTRA_INVARIANT(link->uid == uid, "user under another uid");
    KESTRA_INVARIANT(!link->dropped, "dropped link still a user");
    if (link->state() == basicnet::kConnecting) any_connecting = true;
    KESTRA_INVARIANT(link->window >= 1 && link->window <= kMaxRequestsInFlight, "window out of its bounds");
    KESTRA_INVARIANT(link->requests.size() <= kMaxRequestsInFlight, "more requests in flight than the bound");
    KESTRA_INVARIANT(link->waiting.size() <= kMaxWaitingRequests, "more waiting requests than the bound");
  }
  for (const auto& [key, link] : accepted_) {
    KESTRA_INVARIANT(key == link.get() && link->uid == -1, "accepted link identified");
    KESTRA_INVARIANT(link->requests.empty() && link->waiting.empty(), "requests on an unknown link");
  }
  frame_budget_.CheckInvariant();
  KESTRA_INVARIANT(!any_connecting || connecting_, "a connect in progress without the flag");
}

std::uint16_t UserManager::ListenPeer(std::uint32_t listen_ip) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  if (listener_) return listen_port_;
  listener_ = std::make_unique<P2pListenHandle>(poller_, *this);
  listen_port_ = 0;
  listen_ip_ = listen_ip;
  const std::uint32_t r1 = random_(), r2 = random_();
  const std::uint16_t first = FirstPortCandidate(r1, r2);
  std::uint16_t port = first;
  for (int attempt = 0; attempt < kMaxPortAttempts; ++attempt) {
    if (listener_->Listen(port, listen_ip, kPeerListenBacklog)) {
      ZLOG(log::kNotice, kModule, "UserManager::ListenPeer 监听p2p端口成功 port=%u", static_cast<unsigned>(port));
      listen_port_ = port;
      poller_.Register(listener_.get());
      return port;
    }
    ZLOG(log::kWarning, kModule, "UserManager::ListenPeer 监听p2p端口失败 port=%u", static_cast<unsigned>(port));
    port = NextPortCandidate(port);
    if (port == first) break;
  }
  listener_.reset();
  return 0;
}

void UserManager::Queue(std::deque<tm::PeerRecord>& queue, const tm::PeerRecord& r) {
  while (queue.size() >= kMaxQueuedPeerRecords) queue.pop_front();
  queue.push_back(r);
}

bool UserManager::IsRefused(const Address& a) const {
  return refused_.count({a.ip, a.port}) != 0 || guard_.IsRefused(a.ip, Now());
}

bool UserManager::AddPeerInfo(const tm::PeerRecord& r, bool holepunch) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  if (!p2p_enabled_ || users_.count(r.uid) != 0) return false;
  if (r.uid <= 0 || r.uid == host_.OwnUid()) return false;
  if (!tm::IsConnectableAddress(r.tcp_ip, r.tcp_port) || IsRefused(Address{r.tcp_ip, r.tcp_port})) return false;
  // Whatever the tracker says, an address that failed waits its turn.
  if (!guard_.MayConnect(r.tcp_ip, r.tcp_port, Now())) return false;
  ZLOG(log::kInfo, kModule, "UserManager::AddPeerInfo uid=%d addr=%s holepunch=%d", r.uid,
       Address{r.tcp_ip, r.tcp_port}.ToString().c_str(), holepunch ? 1 : 0);
  Queue(holepunch ? holepunch_peers_ : new_peers_, r);
  return true;
}

void UserManager::SetLinkAmountLimit(std::uint32_t n) {
  ZLOG(log::kInfo, kModule, "UserManager::SetLinkAmountLimit n=%u", n);
  link_limit_ = n;
}

void UserManager::SetIpLinkLimit(std::uint32_t n) {
  ZLOG(log::kInfo, kModule, "UserManager::SetIpLinkLimit n=%u", n);
  guard_.set_links_per_ip(n);
}

std::size_t UserManager::LinksWithIp(std::uint32_t ip) const {
  std::size_t n = 0;
  for (const auto& [uid, link] : users_) n += link->PeerAddress().ip == ip ? 1 : 0;
  for (const auto& [key, link] : accepted_) n += link->PeerAddress().ip == ip ? 1 : 0;
  return n;
}

bool UserManager::LinkedTo(const Address& a) const {
  for (const auto& [uid, link] : users_) {
    if (link->PeerAddress() == a || (link->outgoing && Address{link->record.tcp_ip, link->record.tcp_port} == a))
      return true;
  }
  return false;
}

void UserManager::SetDownloadSpeed(std::uint32_t bps) {
  if (bps == download_limiter_.rate()) return;
  ZLOG(log::kInfo, kModule, "UserManager::SetDownloadSpeed speed=%u", bps);
  download_limiter_.SetRate(bps, Now());
}

void UserManager::SetUploadSpeed(std::uint32_t bps) {
  if (bps == upload_limiter_.rate()) return;
  ZLOG(log::kInfo, kModule, "UserManager::SetUploadSpeed speed=%u", bps);
  upload_limiter_.SetRate(bps, Now());
}

std::uint32_t UserManager::DownloadRate() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  return download_limiter_.MeasuredRate(Now());
}

std::uint32_t UserManager::UploadRate() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  return upload_limiter_.MeasuredRate(Now());
}

PeerCounts UserManager::Counts() const {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  PeerCounts c;
  c.connections = static_cast<std::int32_t>(LinkCount());
  for (const auto& [uid, link] : users_) {
    if (link->downloaded > 0) ++c.download_users;
    if (link->uploaded > 0) ++c.upload_users;
  }
  return c;
}

tm::PacketHeader UserManager::Header(std::uint32_t type) {
  return pm::Header(type, host_.NextSeq(), host_.OwnUid(), host_.OwnToken());
}

bool UserManager::Send(Link& link, const std::string& message) { return link.Send(message); }

// ---------------------------------------------------------------- connecting

void UserManager::ConnectPeerInfo(std::deque<tm::PeerRecord>& queue, bool holepunch) {
  if (connecting_ || LinkCount() >= link_limit_ || queue.empty()) return;
  const tm::PeerRecord r = queue.front();
  queue.pop_front();
  if (users_.count(r.uid) != 0) return;
  const Address to{r.tcp_ip, r.tcp_port};
  // Checked again here: the queues may hold a record from before a refusal.
  if (!tm::IsConnectableAddress(r.tcp_ip, r.tcp_port) || IsRefused(to) || r.uid <= 0) return;
  // One link to an address; attempts paced; a few links per IP.
  if (LinkedTo(to) || !guard_.MayConnect(to.ip, to.port, Now()) || !guard_.AdmitsLink(to.ip, LinksWithIp(to.ip))) {
    ZLOG(log::kInfo, kModule, "UserManager::ConnectPeerInfo uid=%d addr=%s not now", r.uid, to.ToString().c_str());
    return;
  }
  auto link = std::make_unique<Link>(poller_, *this, r, holepunch);
  link->uid = r.uid;
  link->source = scheduler_.NewSource();
  link->outgoing = true;
  link->last_active = Now();
  link->born = Now();
  link->AddReadLimiter(&download_limiter_);
  link->AddWriteLimiter(&upload_limiter_);
  // Bound to the listener's address, so that a core pinned to one address
  // is seen by its peers from that address alone.
  if (!poller_.Register(link.get()) || !link->Connect(to, listen_ip_)) return;  // destroyed here
  ZLOG(log::kInfo, kModule, "UserManager::ConnectPeerInfo uid=%d addr=%s", r.uid, to.ToString().c_str());
  users_[r.uid] = std::move(link);
  connecting_ = true;
}

void UserManager::OnPeerConnectResualt(Link& link, bool ok) {
  KESTRA_INVARIANT_CHECK;
  ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt %s succeed=%d", link.Describe().c_str(), ok ? 1 : 0);
  connecting_ = false;
  if (ok) {
    link.last_active = Now();
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt local=%s",
         link.LocalPort() ? std::to_string(*link.LocalPort()).c_str() : "?");
    if (!Send(link, pm::EncodeProtocalVersion(Header(pm::kProtocalVersion)))) {
      Drop(link, "version not queued");
      return;
    }
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt 向%s发送版本信息 self_id=%d",
         link.Describe().c_str(), host_.OwnUid());
    return;
  }
  if (!link.holepunch) {
    if (host_.SendHolepunchRequest(link.record)) {
      ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt send holepunch to %s", link.Describe().c_str());
    }
  }
  OnPeerDrop(link);
}

UserManager::Link* UserManager::OldestHandshaking() const {
  Link* oldest = nullptr;
  for (const auto& [key, link] : accepted_) {
    if (oldest == nullptr || static_cast<std::int32_t>(link->born - oldest->born) < 0) oldest = link.get();
  }
  return oldest;
}

void UserManager::OnPeerAccept(platform::net::Socket socket, const Address& peer) {
  KESTRA_INVARIANT_CHECK;
  auto link = std::make_unique<Link>(poller_, *this, tm::PeerRecord{}, false);
  if (!link->Attach(std::move(socket))) return;
  if (IsRefused(peer)) {
    ZLOG(log::kWarning, kModule, "UserManager::OnPeerAccept %s refuse", peer.ToString().c_str());
    return;  // closed with the link
  }
  if (!guard_.AdmitsLink(peer.ip, LinksWithIp(peer.ip))) {
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept %s refuse: links per address", peer.ToString().c_str());
    return;
  }
  if (LinkCount() >= link_limit_) {
    bool evicted = false;
    for (auto& [uid, user] : users_) {
      if (user->state() != basicnet::kConnecting) continue;
      ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept clean connecting user %s", user->Describe().c_str());
      connecting_ = false;
      Drop(*user, "evicted");
      evicted = true;
      break;
    }
    // Links that never spoke cannot hold the port: the one waiting longest
    // for its handshake makes room.
    if (Link* idle = evicted ? nullptr : OldestHandshaking()) {
      ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept clean handshaking %s", idle->Describe().c_str());
      Drop(*idle, "evicted");
    }
  }
  if (!p2p_enabled_ || LinkCount() >= link_limit_) {
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept %s refuse", peer.ToString().c_str());
    return;
  }
  link->last_active = Now();
  link->born = Now();
  link->source = scheduler_.NewSource();
  link->AddReadLimiter(&download_limiter_);
  link->AddWriteLimiter(&upload_limiter_);
  if (!poller_.Register(link.get())) return;
  ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept %s", peer.ToString().c_str());
  Link* key = link.get();
  accepted_[key] = std::move(link);
}

// ---------------------------------------------------------------- dropping

void UserManager::ReleaseOne(Link& link, Link::InFlight& request) {
  if (!request.held) return;
  scheduler_.Release(link.source, request.block);
  request.held = false;
}

void UserManager::ReleaseHeld(Link& link) {
  for (Link::InFlight& r : link.requests) ReleaseOne(link, r);
}

void UserManager::Drop(Link& link, const char* why) {
  ZLOG(log::kInfo, kModule, "UserManager::Drop %s %s", link.Describe().c_str(), why);
  OnPeerDrop(link);
}

void UserManager::OnPeerDrop(Link& link) {
  if (link.dropped) return;
  ZLOG(log::kInfo, kModule, "UserManager::OnPeerDrop %s", link.Describe().c_str());
  link.dropped = true;
  if (link.record.uid > 0 && (link.downloaded > 0 || link.uploaded > 0) && !link.corrupt &&
      !IsRefused(Address{link.record.tcp_ip, link.record.tcp_port})) {
    Queue(proven_peers_, link.record);
  }
  const Address address = link.PeerAddress();
  const bool was_connecting = link.state() == basicnet::kConnecting;
  std::unique_ptr<Link> owned;
  if (auto it = accepted_.find(&link); it != accepted_.end()) {
    owned = std::move(it->second);
    accepted_.erase(it);
  } else if (auto u = users_.find(link.uid); u != users_.end() && u->second.get() == &link) {
    owned = std::move(u->second);
    users_.erase(u);
  }
  if (was_connecting) connecting_ = false;
  // An attempt of ours that never completed its handshake failed.
  if (link.outgoing && !link.identified) guard_.ConnectFailed(link.record.tcp_ip, link.record.tcp_port, Now());
  frame_budget_.Set(&link, 0);
  link.DiscardPartial();
  ReleaseHeld(link);
  // What the peer announced leaves the counts with the link.
  scheduler_.ForgetPeer(link.source);
  link.requests.clear();
  link.waiting.clear();
  link.wanted.clear();
  link.Close();
  poller_.Unregister(&link);
  // Destroyed at the next tick: the poller or the link itself may still be
  // inside one of its calls.
  if (owned) graveyard_.push_back(std::move(owned));
  // Connects of ours to that address that are still half open go too.
  const std::vector<Address> only{address};
  poller_.ResetConnecting(&only);
}

void UserManager::Bury() { graveyard_.clear(); }

void UserManager::OnPartialFrame(Link& link) {
  if (link.dropped) return;
  frame_budget_.Set(&link, link.partial_bytes());
  while (frame_budget_.Over()) {
    const auto largest = frame_budget_.Largest();
    if (!largest) break;
    Link& victim = *static_cast<Link*>(const_cast<void*>(*largest));
    ZLOG(log::kWarning, kModule, "UserManager::OnPartialFrame %s holds %zu of %zu bytes: dropped",
         victim.Describe().c_str(), victim.partial_bytes(), frame_budget_.total());
    Drop(victim, "partial frames over the budget");
  }
}

void UserManager::GiveStrike(Link& link, Strike why) {
  const Address a = link.PeerAddress();
  if (!guard_.AddStrike(a.ip, why, Now())) {
    ZLOG(log::kInfo, kModule, "UserManager::GiveStrike %s %s points=%u", link.Describe().c_str(), StrikeName(why),
         guard_.Points(a.ip, Now()));
    return;
  }
  ZLOG(log::kWarning, kModule, "UserManager::GiveStrike %s %s: address refused for %u ms", link.Describe().c_str(),
       StrikeName(why), guard_.limits().refuse_ms);
  std::vector<Link*> same;
  for (auto& [uid, l] : users_) {
    if (l->PeerAddress().ip == a.ip) same.push_back(l.get());
  }
  for (auto& [key, l] : accepted_) {
    if (l->PeerAddress().ip == a.ip) same.push_back(l.get());
  }
  for (Link* l : same) Drop(*l, "address refused");
}

void UserManager::CheckHandshakes() {
  const std::uint32_t now = Now();
  std::vector<Link*> late;
  auto consider = [&](Link* l) {
    if (!l->identified && platform::clock::TicksSince(l->born, now) >= guard_.limits().handshake_ms) late.push_back(l);
  };
  for (auto& [uid, link] : users_) consider(link.get());
  for (auto& [key, link] : accepted_) consider(link.get());
  for (Link* l : late) {
    if (l->dropped) continue;
    // A connect still in progress is the connect time-out's to end.
    if (l->state() == basicnet::kConnecting) continue;
    GiveStrike(*l, Strike::kNoHandshake);
    Drop(*l, "no handshake in time");
  }
}

void UserManager::Stop() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  std::vector<Link*> all;
  for (auto& [uid, link] : users_) all.push_back(link.get());
  for (auto& [key, link] : accepted_) all.push_back(link.get());
  for (Link* l : all) OnPeerDrop(*l);
  connecting_ = false;
  if (listener_) {
    poller_.Unregister(listener_.get());
    listener_->Close();
    listener_.reset();
  }
  Bury();
}

void UserManager::ClearWanted() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  for (auto& [uid, link] : users_) link->wanted.clear();
  for (auto& [key, link] : accepted_) link->wanted.clear();
}

// ---------------------------------------------------------------- tick

void UserManager::Tick(bool still_downloading) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  KESTRA_INVARIANT_CHECK;
  Bury();
  still_downloading_ = still_downloading;
  SetDownloadSpeed(host_.DownloadLimit());
  SetUploadSpeed(host_.UploadLimit());
  if (new_peers_.empty() && holepunch_peers_.empty() && proven_peers_.empty()) {
    host_.RequestPeerInfo();
  } else {
    ConnectPeerInfo(holepunch_peers_, true);
    ConnectPeerInfo(new_peers_, false);
    ConnectPeerInfo(proven_peers_, false);
  }
  BroadcastCompletions();
  CheckRequestTimeouts();
  CheckHandshakes();
  ServeAllWaiting();
  if (still_downloading) ScheduleRequests();
  CleanBadUser();
}

void UserManager::ServeAllWaiting() {
  std::vector<Link*> links;
  for (auto& [uid, link] : users_) {
    if (!link->waiting.empty()) links.push_back(link.get());
  }
  for (Link* l : links) OnLinkRoom(*l);
}

void UserManager::OnLinkRoom(Link& link) {
  if (link.dropped || link.waiting.empty()) return;
  if (!ServeWaiting(link)) Drop(link, "answer not queued");
}

void UserManager::CheckRequestTimeouts() {
  const std::uint32_t now = Now();
  std::vector<Link*> late;
  for (auto& [uid, link] : users_) {
    if (link->requests.empty()) continue;
    const std::uint32_t waited = platform::clock::TicksSince(link->request_tick, now);
    if (waited > timing_.request_timeout_ms) {
      late.push_back(link.get());
    } else if (waited > timing_.silent_ms) {
      scheduler_.PeerSilent(link->source);
    }
  }
  for (Link* l : late) {
    if (l->dropped) continue;
    GiveStrike(*l, Strike::kStalledRequest);
    Drop(*l, "request timed out");
  }
}

void UserManager::CleanBadUser() {
  if (LinkCount() < link_limit_ || LinkCount() == 0) return;
  // Below the limit nobody looks for days: the time since the last clean-up
  // is measured, not a deadline kept.
  const std::uint32_t now = Now();
  if (platform::clock::TicksSince(last_clean_, now) < timing_.clean_interval_ms) return;
  last_clean_ = now;
  // The idlest link: the longest since its last activity (ticks wrap, so
  // their order says nothing).
  Link* oldest = nullptr;
  auto consider = [&](Link* l) {
    if (oldest == nullptr ||
        platform::clock::TicksSince(l->last_active, now) > platform::clock::TicksSince(oldest->last_active, now))
      oldest = l;
  };
  for (auto& [uid, link] : users_) consider(link.get());
  for (auto& [key, link] : accepted_) consider(link.get());
  if (oldest == nullptr) return;
  ZLOG(log::kInfo, kModule, "UserManager::CleanBadUser %s", oldest->Describe().c_str());
  OnPeerDrop(*oldest);
}

void UserManager::OnBlockComplete(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(notices_->mutex);
  if (notices_->list.size() < kMaxPendingNotices) notices_->list.emplace_back(file_id, index);
}

std::function<void(std::uint32_t, std::uint32_t)> UserManager::CompletionListener() {
  return [box = notices_](std::uint32_t file_id, std::uint32_t index) {
    std::lock_guard<std::mutex> lock(box->mutex);
    if (box->list.size() < kMaxPendingNotices) box->list.emplace_back(file_id, index);
  };
}

void UserManager::BroadcastCompletions() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> notices;
  {
    std::lock_guard<std::mutex> lock(notices_->mutex);
    notices.swap(notices_->list);
  }
  for (const auto& [file_id, index] : notices) {
    HttpBlockRef b;
    auto shape = ShapeOf(file_id);
    if (!shape || !store_.BlockAt(file_id, index, b)) continue;
    const std::pair<std::uint32_t, std::uint32_t> key{file_id, Distance(shape->peer_start, index, shape->blocks)};
    const std::string message =
        pm::EncodeFileBlockComplete(Header(pm::kFileBlockComplete), {file_id, index, b.start, b.length});
    std::vector<Link*> failed;
    for (auto& [uid, link] : users_) {
      if (link->state() != basicnet::kConnected || !link->identified) continue;
      // A peer that has the block needs no notice; we no longer need it either.
      if (link->wanted.erase(key) != 0) continue;
      if (!Send(*link, message)) failed.push_back(link.get());
    }
    for (Link* l : failed) Drop(*l, "notice not queued");
  }
}

// ---------------------------------------------------------------- requests

std::optional<UserManager::Shape> UserManager::ShapeOf(std::uint32_t file_id) {
  Shape s;
  if (!store_.FileShape(file_id, s.blocks, s.peer_start) || s.blocks == 0) return std::nullopt;
  return s;
}

bool UserManager::AddWanted(Link& link, std::uint32_t file_id, const Shape& shape, std::uint32_t index) {
  if (index >= shape.blocks) return false;
  if (store_.BlockDone(file_id, index)) return false;
  scheduler_.PeerHas(link.source, file_id, index);
  return link.wanted.insert({file_id, Distance(shape.peer_start, index, shape.blocks)}).second;
}

void UserManager::ScheduleRequests() {
  if (!still_downloading_) return;
  std::vector<Link*> order;
  for (auto& [uid, link] : users_) order.push_back(link.get());
  for (Link* link : order) ScheduleRequest(*link);
}

void UserManager::ScheduleRequest(Link& link) {
  while (still_downloading_ && !link.dropped && !link.wanted.empty() && link.state() == basicnet::kConnected &&
         link.identified && WindowOpen(link)) {
    // While the write queue is over its limit, priority blocks only.
    bool copy = false;
    const std::optional<HttpBlockRef> b = scheduler_.PickForPeer(link.source, downloading_allowed_, &copy);
    if (!b) return;
    if (copy) {
      ZLOG(log::kInfo, kModule, "UserManager::Request end game %s %u[%u]", link.Describe().c_str(), b->file_id,
           b->index);
    }
    if (!Request(link, *b)) return;
  }
}

bool UserManager::WindowOpen(const Link& link) const {
  if (link.requests.size() >= link.window) return false;
  std::uint64_t bytes = 0;
  for (const Link::InFlight& r : link.requests) bytes += r.block.length;
  return link.requests.empty() || bytes < kMaxRequestBytesInFlight;
}

bool UserManager::Request(Link& link, const HttpBlockRef& block) {
  if (!Send(link, pm::EncodeReqFilePart(Header(pm::kReqFilePart),
                                        {block.file_id, block.index, block.start, block.length}))) {
    scheduler_.Release(link.source, block);
    Drop(link, "request not queued");
    return false;
  }
  if (link.requests.empty()) link.request_tick = Now();
  link.requests.push_back({block, true, !link.requests.empty()});
  ZLOG(log::kTrace, kModule, "UserManager::Request %s %u[%u]", link.Describe().c_str(), block.file_id, block.index);
  return true;
}

std::optional<UserManager::Link::InFlight> UserManager::TakeAnswered(Link& link, const pm::BlockRef& b) {
  for (std::size_t i = 0; i < link.requests.size(); ++i) {
    const Link::InFlight& r = link.requests[i];
    if (r.block.file_id != b.file_id || r.block.index != b.part_id) continue;
    const Link::InFlight answered = r;
    // Served in order: what was asked before and not answered will not be.
    for (std::size_t k = 0; k < i; ++k) {
      Link::InFlight& skipped = link.requests[k];
      ZLOG(log::kInfo, kModule, "UserManager::Request given up %s %u[%u]", link.Describe().c_str(),
           skipped.block.file_id, skipped.block.index);
      ReleaseOne(link, skipped);
    }
    link.requests.erase(link.requests.begin(), link.requests.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    link.request_tick = Now();
    return answered;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- messages

void UserManager::TcpIOHandler(Link& link, std::string&& message) {
  KESTRA_INVARIANT_CHECK;
  const pm::Decoded d = pm::Decode(message);
  if (!d.ok()) {
    ZLOG(log::kWarning, kModule, "UserManager::TcpIOHandler msg format err %s", link.Describe().c_str());
    ZLOG(log::kInfo, kModule, "UserManager::TcpIOHandler %s type=%u size=%zu", pm::ErrorText(d.error),
         pm::TypeOf(message), message.size());
    ZLOG(log::kWarning, kModule, "UserManager::OnPeerMessage unlegal %s", link.Describe().c_str());
    OnPeerDrop(link);
    return;
  }
  if (!Dispatch(link, d.message)) {
    if (link.dropped) return;
    ZLOG(log::kWarning, kModule, "UserManager::OnPeerMessage unlegal %s", link.Describe().c_str());
    OnPeerDrop(link);
  }
}

bool UserManager::Dispatch(Link& link, const pm::Message& m) {
  if (const auto* v = std::get_if<pm::ProtocalVersion>(&m)) return OnProtocalVersion(link, *v);
  // Nothing but the handshake before the peer is known.
  if (!link.identified) return false;
  if (std::holds_alternative<pm::CancelRequest>(m)) {
    ReleaseHeld(link);
    link.requests.clear();
    return true;
  }
  if (const auto* r = std::get_if<pm::ReqFilePart>(&m)) return OnReqFilePart(link, *r);
  if (const auto* a = std::get_if<pm::ReqFilePartAck>(&m)) return OnReqFilePartAck(link, *a);
  if (const auto* s = std::get_if<pm::ReqFilePartSend>(&m)) return OnReqFilePartSend(link, *s);
  if (const auto* q = std::get_if<pm::FileBitMapRequest>(&m)) return OnFileBitMapRequest(link, *q);
  if (const auto* b = std::get_if<pm::FileBitMapReport>(&m)) return OnFileBitMapReport(link, *b);
  if (const auto* c = std::get_if<pm::FileBlockComplete>(&m)) return OnFileBlockComplete(link, *c);
  return false;
}

bool UserManager::OnProtocalVersion(Link& link, const pm::ProtocalVersion& m) {
  ZLOG(log::kInfo, kModule, "UserManager::OnProtocalVersion %s version=%d", link.Describe().c_str(),
       static_cast<int>(m.version));
  if (m.version != pm::kProtocolVersion) {
    ZLOG(log::kWarning, kModule, "UserManager::OnProtocalVersion %s virsion err version=%d", link.Describe().c_str(),
         static_cast<int>(m.version));
    return false;
  }
  if (link.identified) return false;  // one handshake per link
  if (auto it = accepted_.find(&link); it != accepted_.end()) {
    const std::int32_t uid = m.header.uid;
    if (uid <= 0 || uid == host_.OwnUid()) return false;
    if (auto u = users_.find(uid); u != users_.end()) {
      // Two peers that call each other at once: both keep the link the
      // smaller uid started, so exactly one survives. Any other second
      // link under a known uid is refused.
      Link& ours = *u->second;
      if (!ours.outgoing || ours.identified || host_.OwnUid() < uid) return false;
      Drop(ours, "crossing connect");
      // Not a failure of that address: the peer is here.
      guard_.ConnectSucceeded(ours.record.tcp_ip, ours.record.tcp_port);
    }
    std::unique_ptr<Link> owned = std::move(it->second);
    accepted_.erase(it);
    owned->uid = uid;
    users_[uid] = std::move(owned);
    ZLOG(log::kInfo, kModule, "UserManager::OnProtocalVersion new id %s", link.Describe().c_str());
    if (!Send(link, pm::EncodeProtocalVersion(Header(pm::kProtocalVersion)))) return false;
    ZLOG(log::kInfo, kModule, "UserManager::OnProtocalVersion 向%s发送版本信息 self_id=%d", link.Describe().c_str(),
         host_.OwnUid());
  }
  link.identified = true;
  link.last_active = Now();
  if (link.outgoing) guard_.ConnectSucceeded(link.record.tcp_ip, link.record.tcp_port);
  if (!store_.IsComplete()) {
    for (std::uint32_t id : store_.FileIds()) {
      if (store_.FileComplete(id)) continue;
      if (!Send(link, pm::EncodeFileBitMapRequest(Header(pm::kFileBitMapRequest), id))) return false;
    }
  }
  return true;
}

bool UserManager::OnFileBitMapRequest(Link& link, const pm::FileBitMapRequest& m) {
  std::vector<std::uint8_t> bitmap;
  if (!store_.HaveBitmap(m.file_id, bitmap)) return false;
  ZLOG(log::kTrace, kModule, "UserManager::OnFileBitMapRequest %s file_id=%u", link.Describe().c_str(), m.file_id);
  if (bitmap.size() > pm::kMaxBitmapBytes) bitmap.resize(pm::kMaxBitmapBytes);
  const std::string_view bytes(reinterpret_cast<const char*>(bitmap.data()), bitmap.size());
  return Send(link, pm::EncodeFileBitMapReport(Header(pm::kFileBitMapReport), m.file_id, 0, bytes));
}

bool UserManager::OnFileBitMapReport(Link& link, const pm::FileBitMapReport& m) {
  ZLOG(log::kTrace, kModule, "UserManager::OnFileBitMapReport %s file_id=%u", link.Describe().c_str(), m.file_id);
  auto shape = ShapeOf(m.file_id);
  if (!shape) return false;
  if (!still_downloading_) return true;
  const std::uint64_t first_bit = std::uint64_t{m.first_byte} * 8;
  for (std::size_t k = 0; k < m.bitmap.size(); ++k) {
    const auto byte = static_cast<std::uint8_t>(m.bitmap[k]);
    if (byte == 0) continue;
    for (unsigned j = 0; j < 8; ++j) {
      if ((byte & (1u << j)) == 0) continue;
      const std::uint64_t i = first_bit + k * 8 + j;
      if (i >= shape->blocks) break;
      AddWanted(link, m.file_id, *shape, static_cast<std::uint32_t>(i));
    }
    if (first_bit + k * 8 >= shape->blocks) break;
  }
  ScheduleRequest(link);
  return true;
}

bool UserManager::OnFileBlockComplete(Link& link, const pm::FileBlockComplete& m) {
  auto shape = ShapeOf(m.block.file_id);
  if (!shape || m.block.part_id >= shape->blocks) return false;
  const bool pushed = still_downloading_ && AddWanted(link, m.block.file_id, *shape, m.block.part_id);
  ZLOG(log::kTrace, kModule, "UserManager::OnFileBlockComplete %s %u[%u] push_res=%d", link.Describe().c_str(),
       m.block.file_id, m.block.part_id, pushed ? 1 : 0);
  if (pushed) ScheduleRequest(link);
  return true;
}

// A request and a delivered block name the same things: a registered file,
// a part id inside it, and exactly that block's start and length.
std::optional<HttpBlockRef> UserManager::CheckedBlock(const pm::BlockRef& r) {
  if (!ShapeOf(r.file_id)) {
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePart file_id err");
    return std::nullopt;
  }
  HttpBlockRef b;
  if (!store_.BlockAt(r.file_id, r.part_id, b) || b.start != r.start || b.length != r.length) {
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePart block err start=%u length=%u", r.start, r.length);
    return std::nullopt;
  }
  return b;
}

bool UserManager::OnReqFilePart(Link& link, const pm::ReqFilePart& m) {
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePart %s %u[%u]", link.Describe().c_str(), m.block.file_id,
       m.block.part_id);
  auto block = CheckedBlock(m.block);
  if (!block) return false;
  if (link.waiting.empty()) {
    const Served s = Serve(link, m.block, *block);
    if (s != Served::kNoRoom) return s == Served::kAnswered;
  }
  if (link.waiting.size() < kMaxWaitingRequests) {
    // Answered in turn once the queue has room.
    link.waiting.push_back(m.block);
    return true;
  }
  ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePart refuse to %s %u[%u] reply=%d", link.Describe().c_str(),
       m.block.file_id, m.block.part_id, static_cast<int>(pm::kReplyBusy));
  return Send(link, pm::EncodeReqFilePartAck(Header(pm::kReqFilePartAck), pm::kReplyBusy, m.block));
}

bool UserManager::HasRoom(const Link& link, std::size_t bytes) const {
  return link.queued_bytes() + bytes < link.queue_limit();
}

UserManager::Served UserManager::Serve(Link& link, const pm::BlockRef& r, const HttpBlockRef& block) {
  std::uint32_t reply = 0;
  if (!store_.BlockDone(block.file_id, block.index)) {
    reply = pm::kReplyFail;
  } else if (block.length > pm::kMaxBlockBytes) {
    reply = pm::kReplyBusy;  // never fits a message
  } else if (!HasRoom(link, pm::kReqFilePartSendHead + block.length)) {
    return Served::kNoRoom;
  } else {
    // Built in place: room for the frame, the head, the block read into it,
    // in a buffer of a message sent before when there is one.
    std::string buffer =
        link.poller().buffers().TakeSized(kFrameHeaderBytes + pm::kReqFilePartSendHead + block.length);
    const std::string head = pm::EncodeReqFilePartSendHead(Header(pm::kReqFilePartSend), r);
    std::copy(head.begin(), head.end(), buffer.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderBytes));
    char* data = buffer.data() + kFrameHeaderBytes + pm::kReqFilePartSendHead;
    if (!store_.Read(block.file_id, data, block.length, block.start) || !link.SendBuilt(std::move(buffer))) {
      reply = pm::kReplyBusy;
    }
  }
  if (reply != 0) {
    // The answer keeps its place behind the blocks queued before it.
    if (!HasRoom(link, pm::kReqFilePartAckBytes)) return Served::kNoRoom;
    ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePart refuse to %s %u[%u] reply=%d", link.Describe().c_str(),
         r.file_id, r.part_id, static_cast<int>(reply));
    return Send(link, pm::EncodeReqFilePartAck(Header(pm::kReqFilePartAck), reply, r)) ? Served::kAnswered
                                                                                       : Served::kEnd;
  }
  link.uploaded += block.length;
  uploaded_ += block.length;
  link.last_active = Now();
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePart upload to %s %u[%u]", link.Describe().c_str(), r.file_id,
       r.part_id);
  return Served::kAnswered;
}

bool UserManager::ServeWaiting(Link& link) {
  while (!link.waiting.empty()) {
    const pm::BlockRef r = link.waiting.front();
    auto block = CheckedBlock(r);
    if (!block) return false;
    const Served s = Serve(link, r, *block);
    if (s == Served::kNoRoom) return true;
    link.waiting.pop_front();
    if (s == Served::kEnd) return false;
  }
  return true;
}

bool UserManager::OnReqFilePartAck(Link& link, const pm::ReqFilePartAck& m) {
  std::optional<Link::InFlight> answered = TakeAnswered(link, m.block);
  if (answered) ReleaseOne(link, *answered);
  if (answered && answered->pipelined && m.code == pm::kReplyBusy) {
    // A peer that takes one request at a time: no more pipelining on this
    // link, and the link stays.
    ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck REPLY_CODE_BUSY %s %u[%u] window=1",
         link.Describe().c_str(), m.block.file_id, m.block.part_id);
    link.window = 1;
    ScheduleRequests();
    return true;
  }
  ReleaseHeld(link);
  link.requests.clear();
  switch (m.code) {
    case pm::kReplyFail: {
      ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck REPLY_CODE_FAIL %s %u[%u]", link.Describe().c_str(),
           m.block.file_id, m.block.part_id);
      if (auto shape = ShapeOf(m.block.file_id); shape && m.block.part_id < shape->blocks) {
        link.wanted.erase({m.block.file_id, Distance(shape->peer_start, m.block.part_id, shape->blocks)});
      }
      scheduler_.PeerLacks(link.source, m.block.file_id, m.block.part_id);
      break;
    }
    case pm::kReplyBusy:
      ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck REPLY_CODE_BUSY %s %u[%u]", link.Describe().c_str(),
           m.block.file_id, m.block.part_id);
      break;
    default:
      ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck %s code=%d", link.Describe().c_str(),
           static_cast<int>(m.code));
      break;
  }
  // A link that only ever refused: one of a storm when it comes back.
  if (link.downloaded == 0) GiveStrike(link, Strike::kRefusedRequests);
  OnPeerDrop(link);
  return true;
}

bool UserManager::OnReqFilePartSend(Link& link, const pm::ReqFilePartSend& m) {
  const std::uint32_t t = platform::clock::TicksSince(link.request_tick, Now());
  // A block nobody asked for (or asked for and given up) is still taken.
  // The answered request keeps its block until the bytes are in the store:
  // given back earlier, another source could take it and fetch it again.
  std::optional<Link::InFlight> answered = TakeAnswered(link, m.block);
  struct GiveBack {
    UserManager& self;
    Link& link;
    std::optional<Link::InFlight>& answered;
    ~GiveBack() {
      if (answered) self.ReleaseOne(link, *answered);
    }
  } give_back{*this, link, answered};
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePartSend %s %u[%u]", link.Describe().c_str(), m.block.file_id,
       m.block.part_id);
  auto block = CheckedBlock(m.block);
  if (!block) return false;
  if (store_.BlockDone(block->file_id, block->index)) {
    ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePartSend 已经完成 %s %u[%u]", link.Describe().c_str(),
         block->file_id, block->index);
    link.last_active = Now();
    scheduler_.PeerDelivered(link.source);
    ScheduleRequests();
    return true;
  }
  const IDownloadStore::PeerWrite w = store_.WriteFromPeer(block->file_id, m.data.data(), block->start, block->length);
  if (w == IDownloadStore::PeerWrite::kUnknownFile) {
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePartSend FileSystem busy, write failed");
    OnPeerDrop(link);
    ScheduleRequests();
    return true;
  }
  if (w == IDownloadStore::PeerWrite::kCorrupt) {
    const Address a = link.PeerAddress();
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePartSend md5 err from %s %u[%u]: address refused",
         link.Describe().c_str(), block->file_id, block->index);
    link.corrupt = true;
    if (refused_.size() < kMaxRefusedAddresses) refused_.insert({a.ip, a.port});
    if (link.outgoing && refused_.size() < kMaxRefusedAddresses) {
      refused_.insert({link.record.tcp_ip, link.record.tcp_port});
    }
    GiveStrike(link, Strike::kCorruptBlock);
    OnPeerDrop(link);
    ScheduleRequests();
    return true;
  }
  link.downloaded += block->length;
  downloaded_ += block->length;
  link.last_active = Now();
  scheduler_.PeerDelivered(link.source);
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePartSend download from %s %u[%u] start=%u len=%u t=%ums",
       link.Describe().c_str(), block->file_id, block->index, block->start, block->length, t);
  BroadcastCompletions();
  ScheduleRequests();
  return true;
}

}  // namespace zelt
