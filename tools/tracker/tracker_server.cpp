/*
 * Turns tracker datagrams into store operations and then into replies. HandleBatch works in three
 * passes: Decode reads each header and body into one StoreOp or drops the datagram, the store runs
 * every op of the batch in a single Run call, and Answer builds replies from each op's result,
 * handing success cases to AnswerLogin and AnswerMember. The two refusal pacers, the header
 * sequence counter and the store-availability flags persist across batches. StoreNotice reads and
 * resets the drop count and flags that Answer sets.
 */
#include "tools/tracker/tracker_server.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>

namespace kestra::tracker {

namespace tm = zelt::tracker_msg;
using platform::net::Address;

// Gives the printable name of a message type for the operator line; any value not listed,
// including one a sender made up, yields "Unknown".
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
    case DropReason::kStoreUnavailable: return "store_unavailable";
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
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
  // The announced TCP address goes through TcpAddressFor, so it depends on who asks, while the UDP
  // address and port are the ones the store saw.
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
  // An empty clock falls back to the system time in whole seconds, so wall_ can always be called.
  if (!wall_) wall_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// Each header takes the next sequence number, and seq_ wraps around as an unsigned counter. The
// uid and token are zero, so this suits replies that are not tied to a member's login.
tm::PacketHeader TrackerServer::Header(std::uint32_t type) { return tm::MakeHeader(type, seq_++, 0, 0); }

tm::PacketHeader TrackerServer::HeaderFor(std::uint32_t type, const Member& to) {
  return tm::MakeHeader(type, seq_++, to.uid, to.token);
}

Outcome TrackerServer::Handle(std::string_view d, const Address& from, std::uint64_t now) {
  const Datagram one{d, from};
  // HandleBatch returns one outcome per datagram, so front() exists for the single one given.
  return std::move(HandleBatch(std::span<const Datagram>(&one, 1), now).front());
}

std::vector<Outcome> TrackerServer::HandleBatch(std::span<const Datagram> datagrams, std::uint64_t now) {
  // Read once, so every datagram of the batch checks its statistics against the same wall time.
  const std::int64_t wall_now = wall_();
  std::vector<Outcome> outs(datagrams.size());
  std::vector<StoreOp> ops;
  // Maps each datagram to the index of its op. SIZE_MAX marks one that Decode dropped, whose
  // outcome is already complete.
  std::vector<std::size_t> op_of(datagrams.size(), SIZE_MAX);
  ops.reserve(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    StoreOp op;
    if (!Decode(datagrams[i], outs[i], op, wall_now)) continue;
    op_of[i] = ops.size();
    ops.push_back(std::move(op));
  }
  // One store call per batch. When every datagram was dropped, the store is not asked at all.
  if (!ops.empty()) store_.Run(ops, now, random_);
  // Run writes each op's result and member back into ops, so answers are built only after it
  // returns, in datagram order.
  for (std::size_t i = 0; i < datagrams.size(); ++i)
    if (op_of[i] != SIZE_MAX) Answer(datagrams[i], ops[op_of[i]], now, wall_now, outs[i]);
  return outs;
}

namespace {

void Drop(Outcome& out, DropReason reason) {
  out.dropped = true;
  out.reason = reason;
  // Clearing replies and stats keeps a dropped outcome from carrying anything an earlier step
  // added.
  out.replies.clear();
  out.stats.reset();
}

}  // namespace

bool TrackerServer::Decode(const Datagram& dg, Outcome& out, StoreOp& op, std::int64_t wall_now) {
  const std::string_view d = dg.data;
  auto header = tm::DecodeHeader(d);
  // With no header there is no type or uid to report, so the outcome's line stays empty.
  if (!header) {
    Drop(out, DropReason::kUnreadable);
    return false;
  }
  out.type = header->type;
  // The line is built before the body is checked, so a malformed datagram still shows what it
  // claimed to be.
  if (lines_)
    out.line = std::string("recv ") + TypeName(header->type) + " from " + dg.from.ToString() + " uid=" +
               std::to_string(header->uid);
  op.uid = header->uid;
  op.token = header->token;
  op.from = dg.from;
  bool readable = false;
  switch (header->type) {
    case tm::kLogin:
      if (auto login = tm::DecodeLogin(d)) {
        op.kind = StoreOp::Kind::kLogin;
        // The token is drawn here for every decodable Login, whether or not the store then accepts
        // it.
        op.new_token = random_();
        op.swarm = login->digest;
        op.tcp_ip = login->tcp_ip;
        op.tcp_port = login->tcp_port;
        op.per_address_limit = limits_.members_per_address;
        readable = true;
      }
      break;
    case tm::kRequestPeerInfo:
      op.kind = StoreOp::Kind::kPickPeers;
      readable = tm::DecodeClientHeader(d).has_value();
      break;
    case tm::kHeartbeat:
      op.kind = StoreOp::Kind::kTouch;
      readable = tm::DecodeClientHeader(d).has_value();
      break;
    case tm::kLogout:
      op.kind = StoreOp::Kind::kLogout;
      readable = tm::DecodeClientHeader(d).has_value();
      break;
    case tm::kReportPercent:
      if (auto r = tm::DecodeReportPercent(d)) {
        op.kind = StoreOp::Kind::kReportPercent;
        op.percent = r->percent;
        readable = true;
      }
      break;
    case tm::kHolepunchRequest:
      if (auto r = tm::DecodeHolepunchRequest(d)) {
        op.kind = StoreOp::Kind::kHolepunchTarget;
        op.target = r->target.uid;
        readable = true;
      }
      break;
    case tm::kDownloadStats: {
      // The row is checked before the store marks it taken; the member's
      // swarm and address are filled in from the store's answer.
      Member sender;
      sender.uid = header->uid;
      sender.token = header->token;
      sender.seen = dg.from;
      op.kind = StoreOp::Kind::kMarkReported;
      readable = DecodeStatsRow(d, sender, wall_now, limits_.stats).has_value();
      break;
    }
    default:
      break;
  }
  // Unknown types reach here with readable still false, so they count as malformed.
  if (!readable) Drop(out, DropReason::kMalformed);
  return readable;
}

void TrackerServer::Answer(const Datagram& d, const StoreOp& op, std::uint64_t now, std::int64_t wall_now,
                           Outcome& out) {
  // A store that could not be asked drops the datagram and raises store_down_. StoreNotice later
  // reports these drops.
  if (op.result == StoreResult::kUnavailable) {
    ++unavailable_drops_;
    store_down_ = true;
    Drop(out, DropReason::kStoreUnavailable);
    return;
  }
  // The first answered op after an outage sets store_back_, so StoreNotice announces the recovery
  // once.
  if (store_down_) {
    store_down_ = false;
    store_back_ = true;
  }
  // A Login's results are handled apart from the member checks below, because a refused Login gets
  // its own pace and reply.
  if (op.kind == StoreOp::Kind::kLogin) return AnswerLogin(op, now, out);
  switch (op.result) {
    case StoreResult::kOk:
      return AnswerMember(d, op, wall_now, out);
    case StoreResult::kUnknown:
      Drop(out, DropReason::kUnknownMember);
      // A core whose login the store lost (forgotten, or a store that
      // restarted empty) logs in again on a refusal; a core logging out
      // needs none. Paced per address, as any answer to a forgeable source.
      // A uid below 1 was never handed out: no core has lost it.
      if (op.kind != StoreOp::Kind::kLogout && op.uid >= 1 && strangers_.Allow(d.from.ip, now))
        out.replies.push_back({tm::EncodeHeaderOnly(Header(tm::kLoginRefuse)), d.from});
      return;
    case StoreResult::kNotTheMember:
      // Another member's uid from elsewhere: no answer at all.
      return Drop(out, DropReason::kNotTheMember);
    case StoreResult::kNotAllowed:
    case StoreResult::kFull:
    case StoreResult::kUnavailable:
      // Refused, full and unavailable results all reach the operator as not_allowed.
      return Drop(out, DropReason::kNotAllowed);
  }
}

void TrackerServer::AnswerLogin(const StoreOp& op, std::uint64_t now, Outcome& out) {
  if (op.result != StoreResult::kOk) {
    // Refused; beyond the pace, without a word.
    if (!refusals_.Allow(op.from.ip, now)) return Drop(out, DropReason::kRefused);
    out.replies.push_back({tm::EncodeHeaderOnly(Header(tm::kLoginRefuse)), op.from});
    return;
  }
  tm::LoginAck ack;
  // The header carries no uid or token; the new login travels in the ack's body instead.
  ack.header = Header(tm::kLoginAck);
  ack.result = 0;
  ack.uid = op.member.uid;
  ack.token = op.member.token;
  out.replies.push_back({tm::EncodeLoginAck(ack), op.from});
}

void TrackerServer::AnswerMember(const Datagram& d, const StoreOp& op, std::int64_t wall_now, Outcome& out) {
  const Member& m = op.member;
  switch (op.kind) {
    case StoreOp::Kind::kPickPeers: {
      tm::NewPeers np;
      np.header = HeaderFor(tm::kNewPeers, m);
      std::size_t n = 0;
      for (const Member& o : op.peers)
        if (n < tm::kNewPeersSlots && o.uid != m.uid) np.records[n++] = RecordFor(o, m.seen.ip);
      np.count = static_cast<std::int32_t>(n);
      // Sent to the address the store holds for the member, not to the datagram's source.
      out.replies.push_back({tm::EncodeNewPeers(np), m.seen});
      return;
    }
    case StoreOp::Kind::kHolepunchTarget: {
      // The store is expected to return exactly the target. Any other count means no such member
      // in the swarm.
      if (op.peers.size() != 1) return Drop(out, DropReason::kNotAllowed);
      const Member& target = op.peers.front();
      // The sender is described by what the store knows, not by what it claims.
      tm::Holepunch punch;
      punch.header = HeaderFor(tm::kHolepunch, target);
      // The sender's TCP address is chosen relative to the target's address, because the target is
      // the one told of it.
      punch.from = RecordFor(m, target.seen.ip);
      out.replies.push_back({tm::EncodeHolepunch(punch), target.seen});
      return;
    }
    case StoreOp::Kind::kMarkReported:
      out.stats = DecodeStatsRow(d.data, m, wall_now, limits_.stats);
      if (!out.stats) Drop(out, DropReason::kMalformed);
      return;
    case StoreOp::Kind::kLogin:
    case StoreOp::Kind::kTouch:
    case StoreOp::Kind::kReportPercent:
    case StoreOp::Kind::kLogout:
      return;
  }
}

std::size_t TrackerServer::ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms) {
  // A store that gives no count is treated as having forgotten none.
  return store_.ForgetSilent(now_ms, idle_ms, kForgetPerTick).value_or(0);
}

std::optional<std::string> TrackerServer::StoreNotice(std::uint64_t now_ms) {
  // The recovery notice reports drops since the last notice and resets the pacing, so a new outage
  // is announced at once.
  if (store_back_ && !store_down_) {
    store_back_ = false;
    next_notice_ms_ = 0;
    const std::uint64_t dropped = unavailable_drops_;
    unavailable_drops_ = 0;
    return "store available again (" + std::to_string(dropped) + " more datagrams dropped)";
  }
  // Silent while nothing was dropped, and otherwise at most once per kStoreNoticeIntervalMs.
  if (unavailable_drops_ == 0 || now_ms < next_notice_ms_) return std::nullopt;
  next_notice_ms_ = now_ms + kStoreNoticeIntervalMs;
  std::string problem = store_.Problem();
  // The store may give no description, so a fixed text stands in for it.
  if (problem.empty()) problem = "no answer";
  const std::uint64_t dropped = unavailable_drops_;
  unavailable_drops_ = 0;
  return "store unavailable: " + problem + " (" + std::to_string(dropped) + " datagrams dropped)";
}

}  // namespace kestra::tracker
