// What kestra-tracker does with one datagram, without sockets: the answers
// to send and the line to print. A Login gets a fresh uid and a random
// token; every later message must carry both and come from the address that
// logged in, or it is dropped, so nobody can log another member out, report
// for him or learn his swarm. One address holds a bounded number of members
// and is refused at a bounded pace beyond it; members silent for too long
// are forgotten a slice at a time. A datagram from a uid the store does not
// know (forgotten, or a store that lost it) is answered with LoginRefuse at
// a bounded pace, so that its core logs in again. Lists of peers and hole
// punches carry their receiver's uid and token in the header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "tools/tracker/limits.h"
#include "tools/tracker/refusal_pacer.h"
#include "tools/tracker/stats_row.h"
#include "tools/tracker/swarm_store.h"

namespace kestra::tracker {

struct Reply {
  std::string datagram;
  platform::net::Address to;
};

// Why a datagram got no effect; operators count them by reason.
enum class DropReason : std::uint8_t {
  kNone,
  kUnreadable,     // no header could be read
  kMalformed,      // a known type whose body does not decode, or an unknown type
  kUnknownMember,  // its uid is no member's (never logged in, or forgotten)
  kNotTheMember,   // the uid's token or address is not the sender's
  kRefused,        // a Login refused beyond the pace of refusals
  kNotAllowed,     // a second report, or a hole punch to nobody in the swarm
  kStoreUnavailable,  // the swarm store could not be asked (shared store away)
};
inline constexpr std::size_t kDropReasons = 8;
const char* DropReasonName(DropReason reason);

struct Outcome {
  std::vector<Reply> replies;
  std::string line;  // "recv TYPE from IP:PORT uid=N", empty when nothing could be read
  std::uint32_t type = 0;  // the header's message type, when one could be read
  bool dropped = false;
  DropReason reason = DropReason::kNone;  // set when dropped
  // A member's download statistics, to be kept when the tracker keeps them.
  std::optional<StatsRow> stats;
};

const char* TypeName(std::uint32_t type);

// Whether the address is one that only hosts behind the same NAT (or the
// same host) can reach: 10/8, 172.16/12, 192.168/16 and loopback 127/8.
bool IsPrivateIpv4(std::uint32_t ip);

// The TCP address of a member as told to a member whose datagrams come from
// asker_ip. The address its Login announced is told only where it can be
// meant: when it is the address the member's datagrams come from, or when it
// is private and the asker comes from the same address (players behind one
// NAT, as in an internet café; all of loopback is one host). Otherwise the
// asker gets the address the datagrams come from, so that a Login cannot
// point players at a third party.
std::uint32_t TcpAddressFor(const Member& member, std::uint32_t asker_ip);

struct TrackerLimits {
  std::size_t members_per_address = kDefaultMembersPerAddress;
  StatsBounds stats;
};

// One datagram as the socket gave it.
struct Datagram {
  std::string_view data;
  platform::net::Address from;
};

class TrackerServer {
 public:
  using WallClock = std::function<std::int64_t()>;  // seconds since 1970
  TrackerServer(ISwarmStore& store, Random random, WallClock wall = {}, TrackerLimits limits = {});

  // A turn of datagrams: each is decoded into one store operation, the store
  // runs them together, and the answers are built from its results; one
  // outcome per datagram, in order.
  std::vector<Outcome> HandleBatch(std::span<const Datagram> datagrams, std::uint64_t now_ms);
  Outcome Handle(std::string_view datagram, const platform::net::Address& from, std::uint64_t now_ms);
  // Whether outcomes carry their line for the operator (on by default); a
  // quiet tracker does not build them.
  void set_lines(bool on) { lines_ = on; }
  // Forgets at most kForgetPerTick of the members silent for longer than
  // idle_ms, the longest silent first; returns how many.
  std::size_t ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms);
  // A line for the operator while the store is unavailable, at most once
  // per kStoreNoticeIntervalMs, and one when it answers again.
  std::optional<std::string> StoreNotice(std::uint64_t now_ms);

 private:
  // Decodes the datagram into `op`; false when it needs no store (then
  // `out` is complete).
  bool Decode(const Datagram& d, Outcome& out, StoreOp& op, std::int64_t wall_now);
  void Answer(const Datagram& d, const StoreOp& op, std::uint64_t now, std::int64_t wall_now, Outcome& out);
  void AnswerLogin(const StoreOp& op, std::uint64_t now, Outcome& out);
  void AnswerMember(const Datagram& d, const StoreOp& op, std::int64_t wall_now, Outcome& out);
  zelt::tracker_msg::PacketHeader Header(std::uint32_t type);
  // A list of peers or a hole punch names its receiver's login (uid and
  // token) in the header: a core that has seen it there drops lists and hole
  // punches without it, so nobody who forges our address can steer it.
  zelt::tracker_msg::PacketHeader HeaderFor(std::uint32_t type, const Member& to);

  ISwarmStore& store_;
  Random random_;
  WallClock wall_;
  TrackerLimits limits_;
  // Refused Logins, and members the store does not know (told to log in
  // again): each at its own pace, so that neither starves the other.
  RefusalPacer refusals_;
  RefusalPacer strangers_;
  std::uint32_t seq_ = 0;
  bool lines_ = true;
  // Datagrams dropped because the store was unavailable, since the last notice.
  std::uint64_t unavailable_drops_ = 0;
  bool store_down_ = false;
  bool store_back_ = false;
  std::uint64_t next_notice_ms_ = 0;
};

}  // namespace kestra::tracker
