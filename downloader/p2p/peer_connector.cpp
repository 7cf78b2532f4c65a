/*
 * Keeps the table of peer links and decides which links enter, stay and go. Sockets from the
 * listener reach OnPeerAccept, which parks a kept link in accepted_ under its own pointer until
 * Admit moves it into users_ under the uid its handshake names; ConnectPeerInfo instead puts an
 * outgoing link straight into users_ under the record's uid and sets connecting_, which
 * OnPeerConnectResualt or Remove clears. Every drop goes through owner_.Drop, which per the owner
 * interface ends in Remove; Remove unregisters the link and parks it in graveyard_ until Bury
 * destroys it. The guard supplies IP strikes, attempt pacing and per-IP limits, while refused_
 * holds exact addresses banned for the run.
 */
#include "downloader/p2p/peer_connector.h"

#include "downloader/framework/log.h"
#include "downloader/p2p/tracker.h"
#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {
namespace {

constexpr const char* kModule = "UserManager";
namespace tm = tracker_msg;
using basicnet::Address;

}  // namespace

// Every accepted socket is handed to the connector, which alone decides whether to keep it.
void P2pListenHandle::OnAccept(platform::net::Socket socket, const basicnet::Address& peer) {
  owner_.OnPeerAccept(std::move(socket), peer);
}

// Only logs: the listener stays registered and no state changes here.
void P2pListenHandle::OnError() { ZLOG(log::kError, kModule, "UserManager::P2pListenHandle::OnError"); }

// The guard is built from the given limits and the frame budget from the byte bound for all
// partial frames together; the connector owns both.
PeerConnector::PeerConnector(basicnet::NetPoller& poller, IPeerConnectorOwner& owner, PeerGuardLimits guard,
                             std::size_t partial_frame_budget, std::uint32_t clean_interval_ms)
    : poller_(poller),
      owner_(owner),
      clean_interval_ms_(clean_interval_ms),
      guard_(guard),
      frame_budget_(partial_frame_budget) {
  // The first clean-up comes one interval after the start, so that the
  // first links get their chance.
  last_clean_ = Now();
}

// Only the graveyard is freed here; links still in the tables are destroyed with the maps, without
// going through the owner.
PeerConnector::~PeerConnector() { Bury(); }

void PeerConnector::CheckInvariant() const {
  bool any_connecting = false;
  for (const auto& [uid, link] : users_) {
    KESTRA_INVARIANT(link->uid() == uid, "user under another uid");
    KESTRA_INVARIANT(!link->dropped(), "dropped link still a user");
    if (link->state() == basicnet::kConnecting) any_connecting = true;
    link->CheckInvariant();
  }
  for (const auto& [key, link] : accepted_) {
    // An accepted link is keyed by its own pointer and keeps uid -1 until Admit names it.
    KESTRA_INVARIANT(key == link.get() && link->uid() == -1 && !link->identified(), "accepted link identified");
    link->CheckInvariant();
  }
  frame_budget_.CheckInvariant();
  // The check runs one way only: the flag may stay set while no user is connecting, but never the
  // other way round.
  KESTRA_INVARIANT(!any_connecting || connecting_, "a connect in progress without the flag");
}

std::uint16_t PeerConnector::Listen(std::uint32_t listen_ip, std::uint32_t r1, std::uint32_t r2) {
  // The listener exists only after a successful bind, since a failure resets it, so a repeated
  // call just returns the bound port.
  if (listener_) return listen_port_;
  listener_ = std::make_unique<P2pListenHandle>(poller_, *this);
  listen_port_ = 0;
  listen_ip_ = listen_ip;
  const std::uint16_t first = FirstPortCandidate(r1, r2);
  std::uint16_t port = first;
  // Up to kMaxPortAttempts candidates are tried, stopping early when the candidate sequence comes
  // back round to the first port.
  for (int attempt = 0; attempt < kMaxPortAttempts; ++attempt) {
    if (listener_->Listen(port, listen_ip, kPeerListenBacklog)) {
      ZLOG(log::kNotice, kModule, "UserManager::ListenPeer 监听p2p端口成功 port=%u", static_cast<unsigned>(port));
      listen_port_ = port;
      // The listener is registered with the poller only once a port is bound.
      poller_.Register(listener_.get());
      return port;
    }
    ZLOG(log::kWarning, kModule, "UserManager::ListenPeer 监听p2p端口失败 port=%u", static_cast<unsigned>(port));
    port = NextPortCandidate(port);
    if (port == first) break;
  }
  // Without a listener the next call searches again from scratch.
  listener_.reset();
  return 0;
}

void PeerConnector::Queue(std::deque<tm::PeerRecord>& queue, const tm::PeerRecord& r) {
  while (queue.size() >= kMaxQueuedPeerRecords) queue.pop_front();
  queue.push_back(r);
}

bool PeerConnector::IsRefused(const Address& a) const {
  // Two kinds of refusal: the exact address is banned for the whole run, or its IP is inside the
  // guard's refusal window, whatever the port.
  return refused_.count({a.ip, a.port}) != 0 || guard_.IsRefused(a.ip, Now());
}

bool PeerConnector::AddPeerInfo(const tm::PeerRecord& r, bool holepunch, std::int32_t own_uid) {
  // A uid already linked, a uid of zero or below, and our own uid are never queued.
  if (!p2p_enabled_ || users_.count(r.uid) != 0) return false;
  if (r.uid <= 0 || r.uid == own_uid) return false;
  if (!tm::IsConnectableAddress(r.tcp_ip, r.tcp_port) || IsRefused(Address{r.tcp_ip, r.tcp_port})) return false;
  // Whatever the tracker says, an address that failed waits its turn.
  if (!guard_.MayConnect(r.tcp_ip, r.tcp_port, Now())) return false;
  ZLOG(log::kInfo, kModule, "UserManager::AddPeerInfo uid=%d addr=%s holepunch=%d", r.uid,
       Address{r.tcp_ip, r.tcp_port}.ToString().c_str(), holepunch ? 1 : 0);
  Queue(holepunch ? holepunch_peers_ : new_peers_, r);
  return true;
}

std::size_t PeerConnector::LinksWithIp(std::uint32_t ip) const {
  std::size_t n = 0;
  // Counts links to the IP on any port in both tables, with a linear scan.
  for (const auto& [uid, link] : users_) n += link->PeerAddress().ip == ip ? 1 : 0;
  for (const auto& [key, link] : accepted_) n += link->PeerAddress().ip == ip ? 1 : 0;
  return n;
}

bool PeerConnector::LinkedTo(const Address& a) const {
  for (const auto& [uid, link] : users_) {
    // Only users are checked; for links we called, the record's address counts as well as the
    // address the socket reports.
    if (link->PeerAddress() == a || (link->outgoing() && link->RecordAddress() == a)) return true;
  }
  return false;
}

std::vector<PeerConnector::Link*> PeerConnector::Users() const {
  std::vector<Link*> all;
  all.reserve(users_.size());
  // The pointers stay valid until the next Bury.
  for (const auto& [uid, link] : users_) all.push_back(link.get());
  return all;
}

std::vector<PeerConnector::Link*> PeerConnector::AllLinks() const {
  std::vector<Link*> all = Users();
  for (const auto& [key, link] : accepted_) all.push_back(link.get());
  return all;
}

// ---------------------------------------------------------------- connecting

void PeerConnector::ConnectQueued() {
  // Hole punches come first. Because a successful start sets connecting_, later queues see it and
  // return, so at most one connect starts per call.
  ConnectPeerInfo(holepunch_peers_, true);
  ConnectPeerInfo(new_peers_, false);
  ConnectPeerInfo(proven_peers_, false);
}

void PeerConnector::ConnectPeerInfo(std::deque<tm::PeerRecord>& queue, bool holepunch) {
  // Nothing is taken from the queue while a connect runs or the table is at the limit.
  if (connecting_ || LinkCount() >= link_limit_ || queue.empty()) return;
  const tm::PeerRecord r = queue.front();
  // The record is consumed even when a check below rejects it; a rejected record is not put back.
  queue.pop_front();
  if (users_.count(r.uid) != 0) return;
  const Address to{r.tcp_ip, r.tcp_port};
  // Checked again here: the queues may hold a record from before a refusal.
  if (!tm::IsConnectableAddress(r.tcp_ip, r.tcp_port) || IsRefused(to) || r.uid <= 0) return;
  // One link to an address; attempts paced; a few links per IP.
  if (LinkedTo(to) || !guard_.MayConnect(to.ip, to.port, Now()) || !guard_.AdmitsLink(to.ip, LinksWithIp(to.ip))) {
    // A record held back here is dropped with the rest; it can only come back from the tracker or
    // from Remove.
    ZLOG(log::kInfo, kModule, "UserManager::ConnectPeerInfo uid=%d addr=%s not now", r.uid, to.ToString().c_str());
    return;
  }
  std::unique_ptr<Link> link = owner_.MakeLink(r, holepunch, true);
  // Bound to the listener's address, so that a core pinned to one address
  // is seen by its peers from that address alone.
  if (!poller_.Register(link.get()) || !link->Connect(to, listen_ip_)) return;  // destroyed here
  ZLOG(log::kInfo, kModule, "UserManager::ConnectPeerInfo uid=%d addr=%s", r.uid, to.ToString().c_str());
  // Users are keyed by the record's uid before any handshake; Admit later finds no accepted_ entry
  // for this link and keeps it.
  users_[r.uid] = std::move(link);
  connecting_ = true;
}

void PeerConnector::OnPeerConnectResualt(Link& link, bool ok) {
  connecting_ = false;
  // Setting the activity time at the moment the link connects makes CleanBadUser measure its
  // idleness from here.
  if (ok) link.Touch(Now());
}

PeerConnector::Link* PeerConnector::OldestHandshaking() const {
  Link* oldest = nullptr;
  for (const auto& [key, link] : accepted_) {
    // Ticks wrap, so the signed difference decides: with one link born at 0xFFFFFFF0 and another
    // at 0x10, 0x10 - 0xFFFFFFF0 is 0x20, positive, so the one born at 0xFFFFFFF0 is older.
    if (oldest == nullptr || static_cast<std::int32_t>(link->born() - oldest->born()) < 0) oldest = link.get();
  }
  return oldest;
}

void PeerConnector::OnPeerAccept(platform::net::Socket socket, const Address& peer) {
  KESTRA_INVARIANT_CHECK;
  std::unique_ptr<Link> link = owner_.MakeLink(tm::PeerRecord{}, false, false);
  // On any early return below, the link goes out of scope and takes the socket with it.
  if (!link->Attach(std::move(socket))) return;
  if (IsRefused(peer)) {
    ZLOG(log::kWarning, kModule, "UserManager::OnPeerAccept %s refuse", peer.ToString().c_str());
    return;  // closed with the link
  }
  if (!guard_.AdmitsLink(peer.ip, LinksWithIp(peer.ip))) {
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept %s refuse: links per address", peer.ToString().c_str());
    return;
  }
  // At most one link is evicted: the first user still connecting, in uid order, or else the oldest
  // accepted link.
  if (LinkCount() >= link_limit_) {
    bool evicted = false;
    for (auto& [uid, user] : users_) {
      if (user->state() != basicnet::kConnecting) continue;
      ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept clean connecting user %s", user->Describe().c_str());
      connecting_ = false;
      owner_.Drop(*user, "evicted");
      evicted = true;
      // The break right after Drop keeps the loop off a stale iterator, since Drop ends in Remove,
      // which erases this entry from users_.
      break;
    }
    // Links that never spoke cannot hold the port: the one waiting longest
    // for its handshake makes room.
    if (Link* idle = evicted ? nullptr : OldestHandshaking()) {
      ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept clean handshaking %s", idle->Describe().c_str());
      owner_.Drop(*idle, "evicted");
    }
  }
  // Checked again because the eviction may have found nothing to drop.
  if (!p2p_enabled_ || LinkCount() >= link_limit_) {
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept %s refuse", peer.ToString().c_str());
    return;
  }
  if (!poller_.Register(link.get())) return;
  ZLOG(log::kInfo, kModule, "UserManager::OnPeerAccept %s", peer.ToString().c_str());
  Link* key = link.get();
  // The link stays unnamed here until its handshake reaches Admit.
  accepted_[key] = std::move(link);
}

bool PeerConnector::Admit(Link& link, std::int32_t uid, std::int32_t own_uid) {
  auto it = accepted_.find(&link);
  // Links we called are already in users_ under the record's uid.
  if (it == accepted_.end()) return true;  // ours: its uid is the record's
  if (uid <= 0 || uid == own_uid) return false;
  if (auto u = users_.find(uid); u != users_.end()) {
    Link& ours = *u->second;
    // The crossing rule keeps the link that the smaller uid started. With own uid 5 and peer uid
    // 9, 5 < 9, so this accepted link ends and ours stays; with own uid 9 and peer uid 5, our link
    // is dropped and the accepted one takes uid 5. An incoming or already identified link under
    // the uid always wins.
    if (!ours.outgoing() || ours.identified() || own_uid < uid) return false;
    owner_.Drop(ours, "crossing connect");
    // Not a failure of that address: the peer is here.
    guard_.ConnectSucceeded(ours.record().tcp_ip, ours.record().tcp_port);
  }
  // Dropping ours above has freed the users_ slot through Remove, so the assignment below does not
  // replace a live link.
  std::unique_ptr<Link> owned = std::move(it->second);
  accepted_.erase(it);
  owned->set_uid(uid);
  users_[uid] = std::move(owned);
  // The reference stays valid: the object itself only changed owners.
  ZLOG(log::kInfo, kModule, "UserManager::OnProtocalVersion new id %s", link.Describe().c_str());
  return true;
}

void PeerConnector::HandshakeDone(Link& link) {
  // Only links we called clear the address's failure history; accepted links never touch the
  // attempt records.
  if (link.outgoing()) guard_.ConnectSucceeded(link.record().tcp_ip, link.record().tcp_port);
}

// ---------------------------------------------------------------- dropping

void PeerConnector::Remove(Link& link) {
  // Only a peer with a known uid that moved data, sent nothing corrupt and is not refused goes
  // back in the proven queue.
  if (link.record().uid > 0 && (link.downloaded() > 0 || link.uploaded() > 0) && !link.corrupt() &&
      !IsRefused(link.RecordAddress())) {
    Queue(proven_peers_, link.record());
  }
  // Address and state are read before Close and Unregister change them.
  const Address address = link.PeerAddress();
  const bool was_connecting = link.state() == basicnet::kConnecting;
  std::unique_ptr<Link> owned;
  if (auto it = accepted_.find(&link); it != accepted_.end()) {
    owned = std::move(it->second);
    accepted_.erase(it);
  } else if (auto u = users_.find(link.uid()); u != users_.end() && u->second.get() == &link) {
    owned = std::move(u->second);
    users_.erase(u);
  }
  if (was_connecting) connecting_ = false;
  // An attempt of ours that never completed its handshake failed.
  if (link.outgoing() && !link.identified()) guard_.ConnectFailed(link.record().tcp_ip, link.record().tcp_port, Now());
  // A byte count of zero removes the link's entry from the budget.
  frame_budget_.Set(&link, 0);
  link.DiscardPartial();
  link.Close();
  poller_.Unregister(&link);
  // Destroyed at the next tick: the poller or the link itself may still be
  // inside one of its calls.
  if (owned) graveyard_.push_back(std::move(owned));
  // Connects of ours to that address that are still half open go too.
  const std::vector<Address> only{address};
  // The reset is limited to the peer's own address.
  poller_.ResetConnecting(&only);
}

void PeerConnector::Bury() { graveyard_.clear(); }

void PeerConnector::RefuseForGood(const Address& from, const Address& called) {
  // Once kMaxRefusedAddresses addresses are held, further ones are no longer refused for good. A
  // called address with port 0 stands for none.
  if (refused_.size() < kMaxRefusedAddresses) refused_.insert({from.ip, from.port});
  if (called.port != 0 && refused_.size() < kMaxRefusedAddresses) refused_.insert({called.ip, called.port});
}

void PeerConnector::OnPartialFrame(Link& link) {
  // The link may already have been dropped as a victim of an earlier call.
  if (link.dropped()) return;
  frame_budget_.Set(&link, link.partial_bytes());
  // Each pass relies on Drop reaching Remove, which zeroes the victim's entry, so the total falls;
  // Largest gives nothing once the budget is empty.
  while (frame_budget_.Over()) {
    const auto largest = frame_budget_.Largest();
    if (!largest) break;
    // The budget's keys are the link pointers given to Set, so the cast recovers the link, which
    // may be the one that just read.
    Link& victim = *static_cast<Link*>(const_cast<void*>(*largest));
    ZLOG(log::kWarning, kModule, "UserManager::OnPartialFrame %s holds %zu of %zu bytes: dropped",
         victim.Describe().c_str(), victim.partial_bytes(), frame_budget_.total());
    owner_.Drop(victim, "partial frames over the budget");
  }
}

void PeerConnector::GiveStrike(Link& link, Strike why) { GiveStrike(link.PeerAddress(), why, link.Describe()); }

void PeerConnector::GiveStrike(const Address& a, Strike why, const std::string& who) {
  // Links are dropped only when this strike starts a refusal; during a refusal already running,
  // strikes only add points.
  if (!guard_.AddStrike(a.ip, why, Now())) {
    ZLOG(log::kInfo, kModule, "UserManager::GiveStrike %s %s points=%u", who.c_str(), StrikeName(why),
         guard_.Points(a.ip, Now()));
    return;
  }
  ZLOG(log::kWarning, kModule, "UserManager::GiveStrike %s %s: address refused for %u ms", who.c_str(),
       StrikeName(why), guard_.limits().refuse_ms);
  // The links are collected first because every Drop changes the tables that AllLinks reads.
  std::vector<Link*> same;
  for (Link* l : AllLinks()) {
    if (l->PeerAddress().ip == a.ip) same.push_back(l);
  }
  for (Link* l : same) owner_.Drop(*l, "address refused");
}

void PeerConnector::CheckHandshakes() {
  const std::uint32_t now = Now();
  std::vector<Link*> late;
  for (Link* l : AllLinks()) {
    if (!l->identified() && platform::clock::TicksSince(l->born(), now) >= guard_.limits().handshake_ms) {
      late.push_back(l);
    }
  }
  for (Link* l : late) {
    // A strike given to an earlier late link may already have dropped this one along with its IP.
    if (l->dropped()) continue;
    // A connect still in progress is the connect time-out's to end.
    if (l->state() == basicnet::kConnecting) continue;
    GiveStrike(*l, Strike::kNoHandshake);
    owner_.Drop(*l, "no handshake in time");
  }
}

void PeerConnector::CleanBadUser() {
  // Checking for zero links keeps a link limit of 0 from looking for a link to drop.
  if (LinkCount() < link_limit_ || LinkCount() == 0) return;
  // Below the limit nobody looks for days: the time since the last clean-up
  // is measured, not a deadline kept.
  const std::uint32_t now = Now();
  // The interval counts from the last clean-up, or from construction.
  if (platform::clock::TicksSince(last_clean_, now) < clean_interval_ms_) return;
  last_clean_ = now;
  // The idlest link: the longest since its last activity (ticks wrap, so
  // their order says nothing).
  Link* oldest = nullptr;
  // Links still connecting or handshaking are candidates too.
  for (Link* l : AllLinks()) {
    if (oldest == nullptr ||
        platform::clock::TicksSince(l->last_active(), now) > platform::clock::TicksSince(oldest->last_active(), now))
      oldest = l;
  }
  if (oldest == nullptr) return;
  ZLOG(log::kInfo, kModule, "UserManager::CleanBadUser %s", oldest->Describe().c_str());
  owner_.Drop(*oldest, "idlest at the link limit");
}

void PeerConnector::Stop() {
  // Every link goes through the owner, so its blocks are given back before Bury destroys it.
  for (Link* l : AllLinks()) owner_.Drop(*l, "stopped");
  connecting_ = false;
  if (listener_) {
    poller_.Unregister(listener_.get());
    listener_->Close();
    listener_.reset();
  }
  Bury();
}

}  // namespace zelt
