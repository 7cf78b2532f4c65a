// What kestra-tracker does with one datagram, without sockets: the answers
// to send and the line to print. A Login gets a fresh uid and a random
// token; every later message must carry both and come from the address that
// logged in, or it is dropped, so nobody can log another member out, report
// for him or learn his swarm. Members silent for too long are forgotten.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "tools/tracker/stats_row.h"
#include "tools/tracker/swarm_store.h"

namespace kestra::tracker {

struct Reply {
  std::string datagram;
  platform::net::Address to;
};

struct Outcome {
  std::vector<Reply> replies;
  std::string line;  // "recv TYPE from IP:PORT uid=N", empty when nothing could be read
  bool dropped = false;
  // A member's download statistics, to be kept when the tracker keeps them.
  std::optional<StatsRow> stats;
};

const char* TypeName(std::uint32_t type);

class TrackerServer {
 public:
  using Random = std::function<std::uint32_t()>;
  using WallClock = std::function<std::int64_t()>;  // seconds since 1970
  TrackerServer(ISwarmStore& store, Random random, WallClock wall = {});

  Outcome Handle(std::string_view datagram, const platform::net::Address& from, std::uint64_t now_ms);
  // Forgets the members silent for longer than idle_ms; returns how many.
  std::size_t ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms);

 private:
  bool OnLogin(std::string_view d, const platform::net::Address& from, std::uint64_t now, Outcome& out);
  bool OnRequestPeers(const Member& m, Outcome& out);
  bool OnHolepunchRequest(std::string_view d, const Member& m, Outcome& out);
  zelt::tracker_msg::PacketHeader Header(std::uint32_t type);
  std::int32_t FreshUid();

  ISwarmStore& store_;
  Random random_;
  WallClock wall_;
  std::uint32_t seq_ = 0;
  std::int32_t next_uid_ = 1;
};

}  // namespace kestra::tracker
