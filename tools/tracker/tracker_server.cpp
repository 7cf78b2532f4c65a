#include "tools/tracker/tracker_server.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace kestra::tracker {

namespace tm = zelt::tracker_msg;
using platform::net::Address;

const char* TypeName(std::uint32_t type) {
  switch (type) {
    case tm::kLogin: return "Login";
    case tm::kLoginAck: return "LoginAck";
    case tm::kRequestPeerInfo: return "RequestPeerInfo";
    case tm::kNewPeers: return "NewPeers";
    case tm::kLogout: return "Logout";
    case tm::kHeartbeat: return "Heartbeat";
    case tm::kReportPercent: return "ReportPercent";
    case tm::kDownloadStats: return "DownloadStats";
    case tm::kLoginRefuse: return "LoginRefuse";
    case tm::kHolepunchRequest: return "HolepunchRequest";
    case tm::kHolepunch: return "Holepunch";
    default: return "Unknown";
  }
}

const char* DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kNone: return "none";
    case DropReason::kUnreadable: return "unreadable";
    case DropReason::kMalformed: return "malformed";
    case DropReason::kUnknownMember: return "unknown_member";
    case DropReason::kNotTheMember: return "not_the_member";
    case DropReason::kRefused: return "refused";
    case DropReason::kNotAllowed: return "not_allowed";
  }
  return "none";
}

bool IsPrivateIpv4(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8 || (ip >> 24) == 127;
}

namespace {

bool IsLoopback(std::uint32_t ip) { return (ip >> 24) == 127; }

// Two members are behind the same NAT, or on the same host.
bool SamePlace(std::uint32_t a, std::uint32_t b) { return a == b || (IsLoopback(a) && IsLoopback(b)); }

// The member as the asker is told of it.
tm::PeerRecord RecordFor(const Member& m, std::uint32_t asker_ip) {
  return {m.uid, m.seen.ip, m.seen.port, TcpAddressFor(m, asker_ip), m.tcp_port};
}

}  // namespace

std::uint32_t TcpAddressFor(const Member& m, std::uint32_t asker_ip) {
  if (m.tcp_ip == m.seen.ip) return m.tcp_ip;
  if (IsPrivateIpv4(m.tcp_ip) && SamePlace(m.seen.ip, asker_ip)) return m.tcp_ip;
  return m.seen.ip;
}

TrackerServer::TrackerServer(ISwarmStore& store, Random random, WallClock wall, TrackerLimits limits)
    : store_(store), random_(std::move(random)), wall_(std::move(wall)), limits_(limits) {
  if (!wall_) wall_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

tm::PacketHeader TrackerServer::Header(std::uint32_t type) { return tm::MakeHeader(type, seq_++, 0, 0); }

tm::PacketHeader TrackerServer::HeaderFor(std::uint32_t type, const Member& to) {
  return tm::MakeHeader(type, seq_++, to.uid, to.token);
}

std::int32_t TrackerServer::FreshUid() {
  // uids start at 1 and never repeat one still in use.
  for (;;) {
    const std::int32_t uid = next_uid_;
    next_uid_ = next_uid_ == std::numeric_limits<std::int32_t>::max() ? 1 : next_uid_ + 1;
    if (!store_.Find(uid)) return uid;
  }
}

Outcome TrackerServer::Handle(std::string_view d, const Address& from, std::uint64_t now) {
  Outcome out;
  auto header = tm::DecodeHeader(d);
  if (!header) {
    out.dropped = true;
    out.reason = DropReason::kUnreadable;
    return out;
  }
  out.type = header->type;
  out.line = std::string("recv ") + TypeName(header->type) + " from " + from.ToString() +
             " uid=" + std::to_string(header->uid);
  bool ok = false;
  // What a failed step below means, unless it says otherwise.
  DropReason failure = DropReason::kMalformed;
  if (header->type == tm::kLogin) {
    ok = OnLogin(d, from, now, out, failure);
  } else {
    // Everything after Login: the member's uid and token, from its address.
    auto member = store_.Find(header->uid);
    if (!member) {
      failure = DropReason::kUnknownMember;
    } else if (member->token != header->token || member->seen != from) {
      failure = DropReason::kNotTheMember;
    } else {
      Member m = *member;
      m.last_seen_ms = now;
      switch (header->type) {
        case tm::kRequestPeerInfo:
          ok = tm::DecodeClientHeader(d).has_value() && OnRequestPeers(m, out);
          break;
        case tm::kHeartbeat:
          ok = tm::DecodeClientHeader(d).has_value();
          break;
        case tm::kDownloadStats:
          ok = OnStats(d, m, out, failure);
          break;
        case tm::kReportPercent:
          if (auto r = tm::DecodeReportPercent(d)) {
            m.percent = r->percent;
            ok = true;
          }
          break;
        case tm::kLogout:
          if (tm::DecodeClientHeader(d)) {
            store_.Remove(m.uid);
            return out;
          }
          break;
        case tm::kHolepunchRequest:
          ok = OnHolepunchRequest(d, m, out, failure);
          break;
        default:
          break;
      }
      if (ok) store_.Update(m);
    }
  }
  if (!ok) {
    out.dropped = true;
    out.reason = failure;
    out.replies.clear();
    out.stats.reset();
  }
  return out;
}

bool TrackerServer::OnLogin(std::string_view d, const Address& from, std::uint64_t now, Outcome& out,
                            DropReason& failure) {
  auto login = tm::DecodeLogin(d);
  if (!login) return false;
  // A member logging in again from its own address (on another port after a
  // failure) leaves its old place.
  if (auto old = store_.Find(login->header.uid);
      old && old->token == login->header.token && old->seen.ip == from.ip)
    store_.Remove(old->uid);
  Member m;
  m.uid = FreshUid();
  m.token = random_();
  m.swarm = login->digest;
  m.seen = from;
  m.tcp_ip = login->tcp_ip;
  m.tcp_port = login->tcp_port;
  m.last_seen_ms = now;
  if (store_.CountFrom(from.ip) >= limits_.members_per_address || !store_.Add(m)) {
    // Refused; beyond the pace, without a word.
    if (!refusals_.Allow(from.ip, now)) {
      failure = DropReason::kRefused;
      return false;
    }
    out.replies.push_back({tm::EncodeHeaderOnly(Header(tm::kLoginRefuse)), from});
    return true;
  }
  tm::LoginAck ack;
  ack.header = Header(tm::kLoginAck);
  ack.result = 0;
  ack.uid = m.uid;
  ack.token = m.token;
  out.replies.push_back({tm::EncodeLoginAck(ack), from});
  return true;
}

bool TrackerServer::OnRequestPeers(const Member& m, Outcome& out) {
  tm::NewPeers np;
  np.header = HeaderFor(tm::kNewPeers, m);
  std::size_t n = 0;
  for (const Member& o : store_.PickPeers(m.swarm, m.uid, tm::kNewPeersSlots, random_))
    if (n < tm::kNewPeersSlots) np.records[n++] = RecordFor(o, m.seen.ip);
  np.count = static_cast<std::int32_t>(n);
  out.replies.push_back({tm::EncodeNewPeers(np), m.seen});
  return true;
}

bool TrackerServer::OnHolepunchRequest(std::string_view d, const Member& m, Outcome& out, DropReason& failure) {
  auto request = tm::DecodeHolepunchRequest(d);
  if (!request) return false;
  failure = DropReason::kNotAllowed;
  auto target = store_.Find(request->target.uid);
  // Only a member of the same swarm is reached; the sender is described by
  // what the tracker knows, not by what it claims.
  if (!target || target->swarm != m.swarm || target->uid == m.uid) return false;
  tm::Holepunch punch;
  punch.header = HeaderFor(tm::kHolepunch, *target);
  punch.from = RecordFor(m, target->seen.ip);
  out.replies.push_back({tm::EncodeHolepunch(punch), target->seen});
  return true;
}

bool TrackerServer::OnStats(std::string_view d, Member& m, Outcome& out, DropReason& failure) {
  // One row per member: a core reports its download once.
  if (m.reported) {
    failure = DropReason::kNotAllowed;
    return false;
  }
  out.stats = DecodeStatsRow(d, m, static_cast<std::int64_t>(wall_()), limits_.stats);
  m.reported = out.stats.has_value();
  return m.reported;
}

std::size_t TrackerServer::ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms) {
  if (now_ms <= idle_ms) return 0;
  return store_.RemoveSilent(now_ms - idle_ms, kForgetPerTick).size();
}

}  // namespace kestra::tracker
