// The swarm stores behind the tracker: the in-memory one and Redis (a real
// redis-server started by the test on loopback, append-only and fsync on
// every write) give the same answers to the same datagrams; trackers on one
// Redis honour each other's members; Redis killed, restarted or emptied
// costs answers for a while, never a crash, and no member it acknowledged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "downloader/p2p/stats_message.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"
#include "tools/tracker/redis_store.h"
#include "tools/tracker/swarm_store.h"
#include "tools/tracker/tracker_server.h"

namespace {

namespace tm = zelt::tracker_msg;
namespace kt = kestra::tracker;
using kestra::test::RedisServer;
using kt::DropReason;
using platform::net::Address;

constexpr std::int64_t kWallNow = 1700000200;

std::string Login(std::int32_t uid, std::uint32_t token, std::uint8_t swarm) {
  tm::Login m;
  m.header = tm::MakeHeader(tm::kLogin, 0, uid, token);
  m.digest.fill(swarm);
  m.tcp_ip = 0x7F000009;
  m.tcp_port = 4000;
  return tm::EncodeLogin(m);
}

std::string Header(std::uint32_t type, std::int32_t uid, std::uint32_t token) {
  return tm::EncodeHeaderOnly(tm::MakeHeader(type, 0, uid, token));
}

std::string Percent(std::int32_t uid, std::uint32_t token, std::uint8_t percent) {
  tm::ReportPercent m;
  m.header = tm::MakeHeader(tm::kReportPercent, 0, uid, token);
  m.percent = percent;
  return tm::EncodeReportPercent(m);
}

std::string Punch(std::int32_t uid, std::uint32_t token, std::int32_t target) {
  tm::HolepunchRequest m;
  m.header = tm::MakeHeader(tm::kHolepunchRequest, 0, uid, token);
  m.target.uid = target;
  return tm::EncodeHolepunchRequest(m);
}

std::string Stats(std::int32_t uid, std::uint32_t token) {
  tm::DownloadStats m;
  m.header = tm::MakeHeader(tm::kDownloadStats, 0, uid, token);
  m.end_state = 4;
  m.start_time = 1700000000;
  m.end_time = 1700000010;
  m.peer_bytes = 3000;
  return tm::EncodeDownloadStats(m);
}

// One outcome as a line: its answers (type, receiver, what matters of the
// body) and, when dropped, why.
std::string Describe(const kt::Outcome& o) {
  std::string s;
  for (const kt::Reply& r : o.replies) {
    auto h = tm::DecodeHeader(r.datagram);
    if (!h) return "unreadable answer";
    s += std::string(kt::TypeName(h->type)) + " to " + r.to.ToString();
    if (auto ack = h->type == tm::kLoginAck ? tm::DecodeLoginAck(r.datagram) : std::nullopt)
      s += " uid=" + std::to_string(ack->uid);
    if (auto np = h->type == tm::kNewPeers ? tm::DecodeNewPeers(r.datagram) : std::nullopt) {
      std::set<std::int32_t> uids;
      for (std::size_t i = 0; i < np->used(); ++i) uids.insert(np->records[i].uid);
      s += " peers=";
      for (std::int32_t u : uids) s += std::to_string(u) + ",";
    }
    if (auto p = h->type == tm::kHolepunch ? tm::DecodeHolepunch(r.datagram) : std::nullopt)
      s += " from=" + std::to_string(p->from.uid);
    if (h->type == tm::kNewPeers || h->type == tm::kHolepunch) s += " for=" + std::to_string(h->uid);
    s += "; ";
  }
  if (o.stats) s += "row uid=" + std::to_string(o.stats->uid) + "; ";
  if (o.dropped) s += std::string("dropped ") + kt::DropReasonName(o.reason);
  return s;
}

// Members logged in to one swarm from ports 1 to count of 127.0.0.1, in
// that order, at time 0.
std::vector<tm::LoginAck> LogInFromPorts(kt::TrackerServer& server, std::uint16_t count) {
  std::vector<tm::LoginAck> acks;
  for (std::uint16_t port = 1; port <= count; ++port) {
    const kt::Outcome o = server.Handle(Login(-1, 0, 3), {0x7F000001, port}, 0);
    auto ack = o.replies.empty() ? std::nullopt : tm::DecodeLoginAck(o.replies[0].datagram);
    EXPECT_TRUE(ack) << "no LoginAck for port " << port;
    if (ack) acks.push_back(*ack);
  }
  return acks;
}

// Redis's own clock in milliseconds.
std::uint64_t RedisMs(RedisServer& redis) {
  std::istringstream time(redis.Cli({"TIME"}));
  std::uint64_t seconds = 0, micros = 0;
  time >> seconds >> micros;
  return seconds * 1000 + micros / 1000;
}

// A counting random source: tokens 1, 2, 3, ... in order of the Logins.
kt::Random Counter() {
  auto n = std::make_shared<std::uint32_t>(0);
  return [n] { return ++*n; };
}

class SwarmStoreTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "redis") {
      redis_ = std::make_unique<RedisServer>();
      store_ = NewRedisStore();
    } else {
      store_ = std::make_unique<kt::MemorySwarmStore>();
    }
  }
  std::unique_ptr<kt::ISwarmStore> NewRedisStore(std::size_t max_members = kt::kMaxMembers) {
    std::string why;
    auto endpoint = kt::ParseRedisUrl(redis_->Url(), why);
    EXPECT_TRUE(endpoint) << why;
    return std::make_unique<kt::RedisSwarmStore>(*endpoint, std::nullopt, max_members);
  }
  kt::TrackerServer Server(std::size_t per_address = 2) {
    kt::TrackerLimits limits;
    limits.members_per_address = per_address;
    return kt::TrackerServer(*store_, Counter(), [] { return kWallNow; }, limits);
  }

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<kt::ISwarmStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Stores, SwarmStoreTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return std::string(info.param); });

// The same datagrams give the same answers whichever store keeps the swarms.
// (A store hands out uids from its own first one on.)
TEST_P(SwarmStoreTest, EveryStoreAnswersTheSameDatagramsAlike) {
  auto server = Server();
  const Address a{0x7F000001, 1001}, b{0x7F000001, 1002}, c{0x7F000002, 1003}, a2{0x7F000001, 1005};
  auto first = tm::DecodeLoginAck(server.Handle(Login(-1, 0, 1), a, 1000).replies.at(0).datagram);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->token, 1u);
  // The n-th member's uid, as text.
  const auto u = [&](int n) { return first->uid + n - 1; };
  const auto t = [&](int n) { return std::to_string(u(n)); };
  struct Step {
    const char* what;
    std::string datagram;
    Address from;
    std::string expected;
    std::uint64_t after_ms = 1000;  // a pacing interval after the step before
  } steps[] = {
      {"b logs in", Login(-1, 0, 1), b, "LoginAck to 127.0.0.1:1002 uid=" + t(2) + "; "},
      {"c logs in to another swarm", Login(-1, 0, 2), c, "LoginAck to 127.0.0.2:1003 uid=" + t(3) + "; "},
      {"a third member of a full address", Login(-1, 0, 1), {0x7F000001, 1004}, "LoginRefuse to 127.0.0.1:1004; "},
      {"a asks for peers", Header(tm::kRequestPeerInfo, u(1), 1), a,
       "NewPeers to 127.0.0.1:1001 peers=" + t(2) + ", for=" + t(1) + "; "},
      {"b is complete", Percent(u(2), 2, 100), b, ""},
      {"a asks again", Header(tm::kRequestPeerInfo, u(1), 1), a,
       "NewPeers to 127.0.0.1:1001 peers=" + t(2) + ", for=" + t(1) + "; "},
      {"c is alone", Header(tm::kRequestPeerInfo, u(3), 3), c, "NewPeers to 127.0.0.2:1003 peers= for=" + t(3) + "; "},
      {"a punches to b", Punch(u(1), 1, u(2)), a, "Holepunch to 127.0.0.1:1002 from=" + t(1) + " for=" + t(2) + "; "},
      {"a punches to another swarm", Punch(u(1), 1, u(3)), a, "dropped not_allowed"},
      {"a punches to itself", Punch(u(1), 1, u(1)), a, "dropped not_allowed"},
      {"a punches to nobody", Punch(u(1), 1, u(9)), a, "dropped not_allowed"},
      {"a's uid with a wrong token", Header(tm::kHeartbeat, u(1), 9), a, "dropped not_the_member"},
      {"a's login from elsewhere", Header(tm::kHeartbeat, u(1), 1), {0x7F000003, 1001}, "dropped not_the_member"},
      {"a's login from another port", Header(tm::kHeartbeat, u(1), 1), {0x7F000001, 1009}, "dropped not_the_member"},
      {"nobody's uid", Header(tm::kHeartbeat, u(9), 1), {0x7F000004, 9},
       "LoginRefuse to 127.0.0.4:9; dropped unknown_member"},
      {"nobody's uid again at once", Header(tm::kHeartbeat, u(10), 1), {0x7F000004, 9}, "dropped unknown_member", 0},
      {"a uid never handed out", Header(tm::kRequestPeerInfo, -1, 0), {0x7F000005, 9}, "dropped unknown_member"},
      {"a heartbeat", Header(tm::kHeartbeat, u(1), 1), a, ""},
      {"a percentage beyond 100", Percent(u(1), 1, 101), a, "dropped malformed"},
      {"a's statistics", Stats(u(1), 1), a, "row uid=" + t(1) + "; "},
      {"a's statistics again", Stats(u(1), 1), a, "dropped not_allowed"},
      {"b leaves", Header(tm::kLogout, u(2), 2), b, ""},
      {"b leaves again", Header(tm::kLogout, u(2), 2), b, "dropped unknown_member"},
      {"b's heartbeat after leaving", Header(tm::kHeartbeat, u(2), 2), b,
       "LoginRefuse to 127.0.0.1:1002; dropped unknown_member"},
      {"a is alone now", Header(tm::kRequestPeerInfo, u(1), 1), a, "NewPeers to 127.0.0.1:1001 peers= for=" + t(1) + "; "},
      {"a logs in again from another port", Login(u(1), 1, 1), a2, "LoginAck to 127.0.0.1:1005 uid=" + t(4) + "; "},
      {"a's old login is gone", Header(tm::kHeartbeat, u(1), 1), a, "LoginRefuse to 127.0.0.1:1001; dropped unknown_member"},
      {"c sees nobody of swarm 1", Header(tm::kRequestPeerInfo, u(3), 3), c,
       "NewPeers to 127.0.0.2:1003 peers= for=" + t(3) + "; "},
  };
  std::uint64_t now = 1000;
  for (const Step& s : steps) {
    now += s.after_ms;
    EXPECT_EQ(Describe(server.Handle(s.datagram, s.from, now)), s.expected) << s.what;
  }
}

// One turn of datagrams goes to the store together; each gets its own
// answer, in order, as if they had come one at a time.
TEST_P(SwarmStoreTest, ABatchIsAnsweredInOrder) {
  auto server = Server(100);
  std::vector<std::string> logins;
  std::vector<kt::Datagram> turn;
  for (int i = 0; i < 40; ++i) logins.push_back(Login(-1, 0, 5));
  for (int i = 0; i < 40; ++i) turn.push_back({logins[i], Address{0x7F000001, static_cast<std::uint16_t>(2000 + i)}});
  const auto outs = server.HandleBatch(turn, 1000);
  ASSERT_EQ(outs.size(), turn.size());
  std::vector<tm::LoginAck> acks;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(outs[i].replies.size(), 1u) << i;
    EXPECT_EQ(outs[i].replies[0].to.port, 2000 + i);
    auto ack = tm::DecodeLoginAck(outs[i].replies[0].datagram);
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(ack->token, static_cast<std::uint32_t>(i + 1));
    if (i > 0) {
      EXPECT_EQ(ack->uid, acks.back().uid + 1);
    }
    acks.push_back(*ack);
  }
  // Then each asks for peers in one turn: 16 of the 39 others.
  std::vector<std::string> asks;
  for (int i = 0; i < 40; ++i) asks.push_back(Header(tm::kRequestPeerInfo, acks[i].uid, acks[i].token));
  for (int i = 0; i < 40; ++i) turn[i].data = asks[i];
  const auto lists = server.HandleBatch(turn, 2000);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(lists[i].replies.size(), 1u) << i;
    EXPECT_EQ(lists[i].replies[0].to.port, 2000 + i);
    auto np = tm::DecodeNewPeers(lists[i].replies[0].datagram);
    ASSERT_TRUE(np) << i;
    ASSERT_EQ(np->used(), tm::kNewPeersSlots) << i;
    std::set<std::int32_t> uids;
    for (std::size_t k = 0; k < np->used(); ++k) {
      EXPECT_NE(np->records[k].uid, acks[i].uid);
      EXPECT_EQ(np->records[k].udp_port, 2000 + (np->records[k].uid - acks[0].uid));
      uids.insert(np->records[k].uid);
    }
    EXPECT_EQ(uids.size(), tm::kNewPeersSlots);
  }
}

// A swarm larger than a peer list, whose members come, complete and leave:
// every pick names distinct members that are still there, never the
// sender, the complete ones first; asked again and again, as a tracker
// does once it knows the swarm. In Redis, each group keeps its members at
// positions 0 to its size - 1 with no gap, and knows each one's place.
TEST_P(SwarmStoreTest, PicksFromALargeSwarmNameItsCurrentMembersCompleteFirst) {
  const kt::Random random = [n = std::make_shared<std::uint32_t>(7)] { return *n = *n * 1664525u + 1013904223u; };
  constexpr int kMembers = 200;
  std::vector<kt::StoreOp> members;
  std::uint64_t now = 0;
  for (int i = 0; i < kMembers; ++i) {
    kt::StoreOp op;
    op.kind = kt::StoreOp::Kind::kLogin;
    op.new_token = 1000 + i;
    op.swarm.fill(9);
    op.from = {0x7F000001, static_cast<std::uint16_t>(5000 + i)};
    op.per_address_limit = kMembers;
    auto done = store_->RunOne(op, ++now, random);
    ASSERT_EQ(done.result, kt::StoreResult::kOk) << i;
    members.push_back(done);
  }
  const auto as_sender = [&](kt::StoreOp::Kind kind, int i) {
    kt::StoreOp op;
    op.kind = kind;
    op.uid = members[i].member.uid;
    op.token = members[i].member.token;
    op.from = members[i].from;
    return op;
  };
  std::set<std::int32_t> here, complete;
  for (int i = 0; i < kMembers; ++i) here.insert(members[i].member.uid);
  for (int i = 0; i < kMembers; ++i) {
    if (i % 20 == 0) {
      auto op = as_sender(kt::StoreOp::Kind::kReportPercent, i);
      op.percent = 100;
      ASSERT_EQ(store_->RunOne(op, ++now, random).result, kt::StoreResult::kOk) << i;
      complete.insert(members[i].member.uid);
    }
  }
  for (int i = 0; i < kMembers; ++i) {
    if (i % 7 == 3) {
      ASSERT_EQ(store_->RunOne(as_sender(kt::StoreOp::Kind::kLogout, i), ++now, random).result, kt::StoreResult::kOk);
      here.erase(members[i].member.uid);
      complete.erase(members[i].member.uid);
    }
  }
  // A complete member going back below 100 moves back.
  {
    auto op = as_sender(kt::StoreOp::Kind::kReportPercent, 40);
    op.percent = 50;
    ASSERT_EQ(store_->RunOne(op, ++now, random).result, kt::StoreResult::kOk);
    complete.erase(members[40].member.uid);
  }
  ASSERT_GE(complete.size(), 5u);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kMembers; i += 9) {
      const std::int32_t uid = members[i].member.uid;
      if (!here.count(uid)) continue;
      SCOPED_TRACE("round " + std::to_string(round) + ", member " + std::to_string(i));
      auto pick = store_->RunOne(as_sender(kt::StoreOp::Kind::kPickPeers, i), ++now, random);
      ASSERT_EQ(pick.result, kt::StoreResult::kOk);
      ASSERT_EQ(pick.peers.size(), tm::kNewPeersSlots);
      std::set<std::int32_t> seen;
      const std::size_t complete_others = complete.size() - complete.count(uid);
      for (std::size_t k = 0; k < pick.peers.size(); ++k) {
        const kt::Member& p = pick.peers[k];
        EXPECT_NE(p.uid, uid);
        EXPECT_TRUE(here.count(p.uid)) << p.uid << " has left";
        EXPECT_TRUE(seen.insert(p.uid).second) << p.uid << " twice";
        EXPECT_EQ(complete.count(p.uid) == 1, k < complete_others) << "place " << k;
        EXPECT_EQ(p.seen.ip, 0x7F000001u);
        EXPECT_EQ(p.seen.port, 5000 + (p.uid - members[0].member.uid));
      }
    }
  }
  if (!redis_) return;
  // The groups as Redis holds them: a string of 16-byte entries at
  // positions without gap, each entry's place known, exactly the members
  // still there, and nothing but zeroes past the end.
  const std::string digest(16, '\x09');
  std::set<std::int32_t> in_groups;
  for (const char* which : {":c", ":o"}) {
    const std::string key = "kestra:tracker:g:" + digest + which;
    std::istringstream length(redis_->Cli({"GET", key + ":n"}));
    std::size_t n = 0;
    length >> n;
    std::set<std::size_t> positions;
    for (const std::int32_t uid : here) {
      const std::string at = redis_->Cli({"HGET", key + ":at", std::to_string(uid)});
      if (at == "\n") continue;  // in the other group
      std::istringstream place(at);
      std::size_t position = n;
      place >> position;
      ASSERT_LT(position, n) << uid << which;
      EXPECT_TRUE(positions.insert(position).second) << "position " << position << which;
      EXPECT_TRUE(in_groups.insert(uid).second) << uid << " in both groups";
      EXPECT_EQ(std::string(which) == ":c", complete.count(uid) == 1) << uid;
      // The entry there is this member's (its uid in the first four bytes,
      // little-endian; redis-cli writes the bytes as they are to a pipe).
      const std::string entry =
          redis_->Cli({"GETRANGE", key, std::to_string(position * 16), std::to_string(position * 16 + 15)});
      ASSERT_EQ(entry.size(), 17u) << uid;
      std::int32_t stored = 0;
      std::memcpy(&stored, entry.data(), 4);
      EXPECT_EQ(stored, uid);
    }
    EXPECT_EQ(positions.size(), n) << which;
    const std::string tail = redis_->Cli({"GETRANGE", key, std::to_string(n * 16), "-1"});
    EXPECT_EQ(tail, std::string(tail.size() - 1, '\0') + "\n") << which;
    EXPECT_EQ(redis_->Cli({"HLEN", key + ":at"}), std::to_string(n) + "\n") << which;
  }
  EXPECT_EQ(in_groups, here);
}

// A swarm a few members larger than a peer list: every member is named in
// some list, the last to come as well as the first.
TEST_P(SwarmStoreTest, EveryMemberOfASwarmJustLargerThanAListIsNamed) {
  const kt::Random random = [n = std::make_shared<std::uint32_t>(3)] { return *n = *n * 1664525u + 1013904223u; };
  std::vector<kt::Member> members;
  for (std::uint16_t i = 0; i < 19; ++i) {
    kt::StoreOp op;
    op.kind = kt::StoreOp::Kind::kLogin;
    op.new_token = 50u + i;
    op.swarm.fill(4);
    op.from = {0x7F000001, static_cast<std::uint16_t>(6000 + i)};
    op.per_address_limit = 100;
    auto done = store_->RunOne(op, i, random);
    ASSERT_EQ(done.result, kt::StoreResult::kOk);
    members.push_back(done.member);
  }
  std::set<std::int32_t> named;
  for (int round = 0; round < 40; ++round) {
    kt::StoreOp ask;
    ask.kind = kt::StoreOp::Kind::kPickPeers;
    ask.uid = members[0].uid;
    ask.token = members[0].token;
    ask.from = members[0].seen;
    auto pick = store_->RunOne(ask, 100 + round, random);
    ASSERT_EQ(pick.result, kt::StoreResult::kOk);
    ASSERT_EQ(pick.peers.size(), tm::kNewPeersSlots);
    // Counted from the second list on: the first is how a tracker comes to
    // know a swarm, the rest how it answers once it does.
    if (round > 0)
      for (const kt::Member& p : pick.peers) named.insert(p.uid);
  }
  EXPECT_EQ(named.size(), members.size() - 1);
  EXPECT_EQ(named.count(members[0].uid), 0u);
}

// A store full in all refuses a Login (the address bound aside).
TEST_P(SwarmStoreTest, AFullStoreRefusesLogins) {
  if (redis_) {
    store_ = NewRedisStore(2);
  } else {
    store_ = std::make_unique<kt::MemorySwarmStore>(2);
  }
  auto server = Server(100);
  std::string got;
  for (std::uint16_t port = 1; port <= 3; ++port) {
    auto o = server.Handle(Login(-1, 0, 1), {0x7F000001, port}, port * 1000u);
    got += Describe(o).substr(0, 10) + "|";
  }
  EXPECT_EQ(got, "LoginAck t|LoginAck t|LoginRefus|");
}

// Redis: the fixture's own store and other servers on the same Redis.
class RedisSwarmStoreTest : public SwarmStoreTest {};
INSTANTIATE_TEST_SUITE_P(Redis, RedisSwarmStoreTest, ::testing::Values("redis"),
                         [](const auto& info) { return std::string(info.param); });

// Two trackers on one Redis: a member logged in at one is known at the
// other (its uid, token and address), is named in the other's peer lists
// and reached by its hole punches; uids never collide.
TEST_P(RedisSwarmStoreTest, TwoTrackersOnOneRedisHonourEachOthersMembers) {
  auto other_store = NewRedisStore();
  auto one = Server(10);
  kt::TrackerServer two(*other_store, [] { return 1000u; }, [] { return kWallNow; });
  const Address a{0x7F000001, 3001}, b{0x7F000001, 3002};
  auto ack_a = tm::DecodeLoginAck(one.Handle(Login(-1, 0, 7), a, 0).replies.at(0).datagram);
  auto ack_b = tm::DecodeLoginAck(two.Handle(Login(-1, 0, 7), b, 0).replies.at(0).datagram);
  ASSERT_TRUE(ack_a && ack_b);
  EXPECT_NE(ack_a->uid, ack_b->uid);
  EXPECT_EQ(ack_b->token, 1000u);
  EXPECT_EQ(Describe(two.Handle(Header(tm::kHeartbeat, ack_a->uid, ack_a->token), a, 1)), "");
  EXPECT_EQ(Describe(two.Handle(Header(tm::kHeartbeat, ack_a->uid, ack_a->token + 1), a, 1)), "dropped not_the_member");
  EXPECT_EQ(Describe(one.Handle(Header(tm::kRequestPeerInfo, ack_a->uid, ack_a->token), a, 2)),
            "NewPeers to 127.0.0.1:3001 peers=" + std::to_string(ack_b->uid) + ", for=" + std::to_string(ack_a->uid) + "; ");
  EXPECT_EQ(Describe(two.Handle(Punch(ack_a->uid, ack_a->token, ack_b->uid), a, 3)),
            "Holepunch to 127.0.0.1:3002 from=" + std::to_string(ack_a->uid) + " for=" + std::to_string(ack_b->uid) + "; ");
  // A Logout at one tracker is seen at the other.
  EXPECT_EQ(Describe(two.Handle(Header(tm::kLogout, ack_b->uid, ack_b->token), b, 4)), "");
  EXPECT_EQ(Describe(one.Handle(Header(tm::kHeartbeat, ack_b->uid, ack_b->token), b, 5)),
            "LoginRefuse to 127.0.0.1:3002; dropped unknown_member");
}

// Every write is on disk before Redis answers: killed and started again it
// still knows every member, its percentage and its report; the scripts it
// forgot are loaded again.
TEST_P(RedisSwarmStoreTest, ARedisRestartLosesNoMember) {
  auto server = Server(100);
  const std::vector<tm::LoginAck> acks = LogInFromPorts(server, 20);
  ASSERT_EQ(acks.size(), 20u);
  EXPECT_EQ(Describe(server.Handle(Percent(acks[0].uid, acks[0].token, 100), {0x7F000001, 1}, 0)), "");
  EXPECT_EQ(Describe(server.Handle(Stats(acks[1].uid, acks[1].token), {0x7F000001, 2}, 0)),
            "row uid=" + std::to_string(acks[1].uid) + "; ");
  redis_->Kill();
  redis_->Restart();
  // The first turn may meet the broken connection; the next attempt comes
  // a reconnect interval later.
  std::uint64_t now = 0;
  kt::Outcome first;
  for (int attempt = 0; attempt < 3; ++attempt) {
    now += kt::kStoreReconnectIntervalMs;
    first = server.Handle(Header(tm::kHeartbeat, acks[5].uid, acks[5].token), {0x7F000001, 6}, now);
    if (!first.dropped) break;
    EXPECT_EQ(first.reason, DropReason::kStoreUnavailable);
  }
  EXPECT_EQ(Describe(first), "");
  for (std::size_t i = 0; i < acks.size(); ++i)
    EXPECT_EQ(Describe(server.Handle(Header(tm::kHeartbeat, acks[i].uid, acks[i].token),
                                     {0x7F000001, static_cast<std::uint16_t>(i + 1)}, now)), "") << i;
  // The complete member comes first in every list; the report stays taken.
  auto np = tm::DecodeNewPeers(
      server.Handle(Header(tm::kRequestPeerInfo, acks[3].uid, acks[3].token), {0x7F000001, 4}, now).replies.at(0).datagram);
  ASSERT_TRUE(np && np->used() == tm::kNewPeersSlots);
  EXPECT_EQ(np->records[0].uid, acks[0].uid);
  EXPECT_EQ(Describe(server.Handle(Stats(acks[1].uid, acks[1].token), {0x7F000001, 2}, now)), "dropped not_allowed");
  // Scripts flushed behind the tracker's back are loaded again at once.
  redis_->Cli({"SCRIPT", "FLUSH"});
  EXPECT_EQ(Describe(server.Handle(Header(tm::kHeartbeat, acks[0].uid, acks[0].token), {0x7F000001, 1}, now)), "");
}

// Redis away: every datagram of a turn is dropped and counted, the operator
// is told at most once per interval, nothing waits long; back, the service
// resumes and says so.
TEST_P(RedisSwarmStoreTest, RedisAwayDropsAndTellsOncePerIntervalThenServesAgain) {
  auto server = Server(100);
  auto ack = tm::DecodeLoginAck(server.Handle(Login(-1, 0, 3), {0x7F000001, 1}, 0).replies.at(0).datagram);
  ASSERT_TRUE(ack);
  redis_->Kill();
  const std::string beat = Header(tm::kHeartbeat, ack->uid, ack->token);
  const std::string login = Login(-1, 0, 3);
  std::vector<std::string> notices;
  std::uint64_t dropped = 0;
  // 25 s of datagrams, one turn every 250 ms.
  for (std::uint64_t now = 1000; now <= 26000; now += 250) {
    const kt::Datagram turn[] = {{beat, {0x7F000001, 1}}, {login, {0x7F000001, 2}}};
    for (const auto& o : server.HandleBatch(turn, now)) {
      EXPECT_TRUE(o.dropped);
      EXPECT_TRUE(o.replies.empty());
      if (o.reason == DropReason::kStoreUnavailable) ++dropped;
    }
    if (auto line = server.StoreNotice(now)) notices.push_back(*line);
  }
  EXPECT_EQ(dropped, 2u * 101u);
  // At 1 s, 11 s and 21 s: once per interval, and each names the cause.
  ASSERT_EQ(notices.size(), 3u);
  for (const auto& n : notices) EXPECT_EQ(n.rfind("store unavailable: ", 0), 0u) << n;
  EXPECT_NE(notices[1].find("cannot connect"), std::string::npos) << notices[1];
  redis_->Restart();
  std::uint64_t now = 27000;
  kt::Outcome back;
  for (int attempt = 0; attempt < 3; ++attempt, now += kt::kStoreReconnectIntervalMs) {
    back = server.Handle(beat, {0x7F000001, 1}, now);
    if (!back.dropped) break;
  }
  EXPECT_EQ(Describe(back), "");
  auto notice = server.StoreNotice(now);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->rfind("store available again", 0), 0u) << *notice;
  EXPECT_FALSE(server.StoreNotice(now + 60000));
}

// A Redis that stops answering (here: paused) costs a command timeout, not
// a hang: the datagram is dropped with the reason while Redis still holds
// it, and the store serves again once Redis does.
TEST_P(RedisSwarmStoreTest, ARedisThatStopsAnsweringCostsATimeoutNotAHang) {
  auto server = Server(100);
  auto ack = tm::DecodeLoginAck(server.Handle(Login(-1, 0, 3), {0x7F000001, 1}, 0).replies.at(0).datagram);
  ASSERT_TRUE(ack);
  const std::string beat = Header(tm::kHeartbeat, ack->uid, ack->token);
  ASSERT_NE(redis_->Cli({"CLIENT", "PAUSE", "3000", "ALL"}), "");
  EXPECT_EQ(Describe(server.Handle(beat, {0x7F000001, 1}, 1000)), "dropped store_unavailable");
  auto notice = server.StoreNotice(1000);
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("no answer"), std::string::npos) << *notice;
  // Each later try waits a reconnect interval of the tracker's clock.
  std::uint64_t now = 1000;
  EXPECT_TRUE(kestra::test::WaitUntil([&] {
    now += kt::kStoreReconnectIntervalMs;
    return !server.Handle(beat, {0x7F000001, 1}, now).dropped;
  }, 20000));
}

// A Redis that restarted empty has forgotten every member: each one's next
// datagram is answered with LoginRefuse (its core then logs in again), at
// most once per second per address; a Login then takes a fresh place.
TEST_P(RedisSwarmStoreTest, MembersLostByRedisAreToldToLogInAgainAtAPace) {
  auto server = Server(100);
  const Address a{0x7F000001, 1}, b{0x7F000001, 2};
  auto ack_a = tm::DecodeLoginAck(server.Handle(Login(-1, 0, 3), a, 0).replies.at(0).datagram);
  auto ack_b = tm::DecodeLoginAck(server.Handle(Login(-1, 0, 3), b, 0).replies.at(0).datagram);
  ASSERT_TRUE(ack_a && ack_b);
  EXPECT_NE(redis_->Cli({"FLUSHALL"}), "");
  const std::string beat_a = Header(tm::kHeartbeat, ack_a->uid, ack_a->token);
  const std::string beat_b = Header(tm::kHeartbeat, ack_b->uid, ack_b->token);
  EXPECT_EQ(Describe(server.Handle(beat_a, a, 5000)), "LoginRefuse to 127.0.0.1:1; dropped unknown_member");
  EXPECT_EQ(Describe(server.Handle(beat_b, b, 5500)), "dropped unknown_member");  // same address, paced
  EXPECT_EQ(Describe(server.Handle(beat_a, a, 5999)), "dropped unknown_member");
  EXPECT_EQ(Describe(server.Handle(beat_b, b, 6000)), "LoginRefuse to 127.0.0.1:2; dropped unknown_member");
  auto again = tm::DecodeLoginAck(server.Handle(Login(ack_a->uid, ack_a->token, 3), a, 6100).replies.at(0).datagram);
  ASSERT_TRUE(again);
  EXPECT_EQ(Describe(server.Handle(Header(tm::kHeartbeat, again->uid, again->token), a, 6200)), "");
}

// A tracker remembers the swarms of the members it answered; a uid that
// another tracker has since given to a member of another swarm (with the
// same token) still gets that swarm's peers, never the old one's.
TEST_P(RedisSwarmStoreTest, APeerListFollowsTheStoreNotARememberedSwarm) {
  auto other_store = NewRedisStore();
  const kt::Random random = [] { return 0u; };
  const auto login = [&](kt::ISwarmStore& store, std::uint32_t token, std::uint8_t swarm, Address from) {
    kt::StoreOp op;
    op.kind = kt::StoreOp::Kind::kLogin;
    op.new_token = token;
    op.swarm.fill(swarm);
    op.from = from;
    op.per_address_limit = 10;
    auto done = store.RunOne(op, 0, random);
    EXPECT_EQ(done.result, kt::StoreResult::kOk);
    return done.member.uid;
  };
  const auto as_sender = [](kt::StoreOp::Kind kind, std::int32_t uid, std::uint32_t token, Address from) {
    kt::StoreOp op;
    op.kind = kind;
    op.uid = uid;
    op.token = token;
    op.from = from;
    return op;
  };
  const auto uids_of = [](const kt::StoreOp& op) {
    std::vector<std::int32_t> uids;
    for (const auto& m : op.peers) uids.push_back(m.uid);
    return uids;
  };
  const Address a{0x7F000001, 4001}, c{0x7F000001, 4002}, d{0x7F000001, 4003};
  const std::int32_t uid = login(*store_, 77, 1, a);
  const std::int32_t first_swarm_peer = login(*store_, 5, 1, c);
  const std::int32_t second_swarm_peer = login(*other_store, 6, 2, d);
  auto pick = store_->RunOne(as_sender(kt::StoreOp::Kind::kPickPeers, uid, 77, a), 1, random);
  ASSERT_EQ(pick.result, kt::StoreResult::kOk);
  EXPECT_EQ(uids_of(pick), std::vector<std::int32_t>{first_swarm_peer});
  // The other tracker sees it leave, and hands its uid, by chance with the
  // same token, to a member of the second swarm.
  ASSERT_EQ(other_store->RunOne(as_sender(kt::StoreOp::Kind::kLogout, uid, 77, a), 2, random).result,
            kt::StoreResult::kOk);
  EXPECT_NE(redis_->Cli({"SET", "kestra:tracker:uid", std::to_string(uid - 1)}), "");
  ASSERT_EQ(login(*other_store, 77, 2, a), uid);
  pick = store_->RunOne(as_sender(kt::StoreOp::Kind::kPickPeers, uid, 77, a), 3, random);
  ASSERT_EQ(pick.result, kt::StoreResult::kOk);
  EXPECT_EQ(pick.member.swarm[0], 2);
  EXPECT_EQ(uids_of(pick), std::vector<std::int32_t>{second_swarm_peer});
  for (const auto& m : pick.peers) EXPECT_EQ(m.swarm[0], 2);
}

// What Redis hands back is read with bounds: a member key or a mark holding
// something else is nobody's, never a crash or a member with foreign values.
// A tracker that never answered the member reads its record; the one that
// did renews the member's mark and reads the record once the mark is not
// what it remembers.
TEST_P(RedisSwarmStoreTest, AForeignValueUnderAMemberKeyIsNobody) {
  auto server = Server(100);
  auto stranger_store = NewRedisStore();
  kt::TrackerServer stranger(*stranger_store, Counter(), [] { return kWallNow; });
  const Address from{0x7F000001, 1};
  auto ack = tm::DecodeLoginAck(server.Handle(Login(-1, 0, 3), from, 0).replies.at(0).datagram);
  ASSERT_TRUE(ack);
  const std::string key = "kestra:tracker:m:" + std::to_string(ack->uid);
  const std::string mark = "kestra:tracker:mk:" + std::to_string(ack->uid);
  const std::string beat = Header(tm::kHeartbeat, ack->uid, ack->token);
  const std::string refused = "LoginRefuse to 127.0.0.1:1; dropped unknown_member";
  EXPECT_NE(redis_->Cli({"SET", key, "not a member"}), "");
  EXPECT_EQ(Describe(stranger.Handle(beat, from, 1000)), refused);
  EXPECT_NE(redis_->Cli({"SET", mark, "not a mark"}), "");
  EXPECT_EQ(Describe(server.Handle(beat, from, 1000)), refused);
  EXPECT_NE(redis_->Cli({"DEL", key}), "");
  EXPECT_NE(redis_->Cli({"HSET", key, "a", "b"}), "");
  EXPECT_EQ(Describe(server.Handle(beat, from, 2000)), refused);
}

// Silent members are forgotten by the store's own clock, a slice at a time.
TEST_P(RedisSwarmStoreTest, SilentMembersAreForgottenByRedisTime) {
  auto server = Server(100);
  for (std::uint16_t port = 1; port <= 5; ++port) ASSERT_EQ(server.Handle(Login(-1, 0, 3), {0x7F000001, port}, 0).replies.size(), 1u);
  // Nobody has been silent for a minute yet, whatever the tracker's clock says.
  EXPECT_EQ(store_->ForgetSilent(10'000'000, 60000, 100), std::optional<std::size_t>(0));
  // All have been silent for more than 0 ms once Redis's clock passed the
  // millisecond of the last Login.
  const auto redis_ms = [&] { return RedisMs(*redis_); };
  const std::uint64_t logged_in = redis_ms();
  ASSERT_GT(logged_in, 0u);
  ASSERT_TRUE(kestra::test::WaitUntil([&] { return redis_ms() > logged_in; }));
  EXPECT_EQ(store_->ForgetSilent(0, 0, 2), std::optional<std::size_t>(2));
  EXPECT_EQ(store_->ForgetSilent(0, 0, 100), std::optional<std::size_t>(3));
  EXPECT_EQ(redis_->Cli({"DBSIZE"}), "1\n");  // the uid counter alone
}

// The scripts Redis has run so far, by its own count.
std::uint64_t ScriptCalls(RedisServer& redis) {
  const std::string stats = redis.Cli({"INFO", "commandstats"});
  const auto at = stats.find("cmdstat_evalsha:calls=");
  if (at == std::string::npos) return 0;
  return std::strtoull(stats.c_str() + at + std::strlen("cmdstat_evalsha:calls="), nullptr, 10);
}

// A member this tracker has answered costs no script for its heartbeats,
// its percentages within its group and its peer requests (its mark is
// renewed by a plain command), and is answered as the script would: the
// same peers, complete ones first, LoginRefuse once the store lost it.
TEST_P(RedisSwarmStoreTest, AKnownMembersHeartbeatsAndPeerRequestsNeedNoScript) {
  auto server = Server(100);
  const std::vector<tm::LoginAck> acks = LogInFromPorts(server, 3);
  ASSERT_EQ(acks.size(), 3u);
  const Address a{0x7F000001, 1};
  const std::string peers_of_a = "NewPeers to 127.0.0.1:1 peers=" + std::to_string(acks[1].uid) + "," +
                                 std::to_string(acks[2].uid) + ", for=" + std::to_string(acks[0].uid) + "; ";
  const std::string ask = Header(tm::kRequestPeerInfo, acks[0].uid, acks[0].token);
  const std::string beat = Header(tm::kHeartbeat, acks[0].uid, acks[0].token);
  // The first request learns the swarm's group sizes beside the script.
  EXPECT_EQ(Describe(server.Handle(ask, a, 1)), peers_of_a);
  const std::uint64_t scripts = ScriptCalls(*redis_);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Describe(server.Handle(beat, a, 2)), "");
    EXPECT_EQ(Describe(server.Handle(ask, a, 3)), peers_of_a);
    EXPECT_EQ(Describe(server.Handle(Percent(acks[0].uid, acks[0].token, 10 * i), a, 3)), "");
  }
  EXPECT_EQ(ScriptCalls(*redis_), scripts);
  // A member that becomes complete changes group through the script, is
  // named first from then on, and its next 100 % is plain again.
  const Address b{0x7F000001, 2};
  EXPECT_EQ(Describe(server.Handle(Percent(acks[1].uid, acks[1].token, 100), b, 3)), "");
  EXPECT_EQ(ScriptCalls(*redis_), scripts + 1);
  auto np = tm::DecodeNewPeers(server.Handle(ask, a, 3).replies.at(0).datagram);
  ASSERT_TRUE(np && np->used() == 2);
  EXPECT_EQ(np->records[0].uid, acks[1].uid);
  EXPECT_EQ(Describe(server.Handle(Percent(acks[1].uid, acks[1].token, 100), b, 3)), "");
  EXPECT_EQ(ScriptCalls(*redis_), scripts + 1);
  // From another address, or with another token, the script decides.
  EXPECT_EQ(Describe(server.Handle(beat, {0x7F000001, 9}, 4)), "dropped not_the_member");
  EXPECT_EQ(Describe(server.Handle(Header(tm::kHeartbeat, acks[0].uid, acks[0].token + 1), a, 4)),
            "dropped not_the_member");
  EXPECT_GT(ScriptCalls(*redis_), scripts);
  // A member the store no longer holds is told to log in again.
  EXPECT_NE(redis_->Cli({"DEL", "kestra:tracker:mk:" + std::to_string(acks[0].uid),
                         "kestra:tracker:m:" + std::to_string(acks[0].uid)}),
            "");
  EXPECT_EQ(Describe(server.Handle(beat, a, 5000)), "LoginRefuse to 127.0.0.1:1; dropped unknown_member");
}

// Silence is told by the mark, which each datagram renews, whoever sent it
// through: a member heard from within the idle time stays (its place in
// the last-seen order moves on), one silent for longer is forgotten.
TEST_P(RedisSwarmStoreTest, AMemberHeardThroughItsMarkIsNotForgotten) {
  auto server = Server(100);
  const Address a{0x7F000001, 1}, b{0x7F000001, 2};
  const std::vector<tm::LoginAck> acks = LogInFromPorts(server, 2);
  ASSERT_EQ(acks.size(), 2u);
  const auto redis_ms = [&] { return RedisMs(*redis_); };
  const std::uint64_t logged_in = redis_ms();
  ASSERT_TRUE(kestra::test::WaitUntil([&] { return redis_ms() > logged_in + 1500; }));
  const std::string beat_a = Header(tm::kHeartbeat, acks[0].uid, acks[0].token);
  EXPECT_EQ(Describe(server.Handle(beat_a, a, 1)), "");
  const std::uint64_t scripts = ScriptCalls(*redis_);
  EXPECT_EQ(Describe(server.Handle(beat_a, a, 2)), "");
  EXPECT_EQ(ScriptCalls(*redis_), scripts);  // heard through its mark alone
  EXPECT_EQ(store_->ForgetSilent(0, 1000, 100), std::optional<std::size_t>(1));
  EXPECT_EQ(store_->ForgetSilent(0, 1000, 100), std::optional<std::size_t>(0));
  EXPECT_EQ(Describe(server.Handle(beat_a, a, 3)), "");
  EXPECT_EQ(Describe(server.Handle(Header(tm::kHeartbeat, acks[1].uid, acks[1].token), b, 4)),
            "LoginRefuse to 127.0.0.1:2; dropped unknown_member");
  EXPECT_EQ(redis_->Cli({"ZCARD", "kestra:tracker:seen"}), "1\n");
}

// A Redis that wants a password: the store logs in with the one it was
// given; with a wrong one or none it serves nothing and says why.
TEST(RedisSwarmStorePassword, TheStoreLogsInWithThePasswordItIsGiven) {
  RedisServer redis("k3stra-test-pass");
  std::string why;
  auto endpoint = kt::ParseRedisUrl(redis.Url(), why);
  ASSERT_TRUE(endpoint) << why;
  struct Case {
    const char* what;
    std::optional<std::string> password;
    bool served;
  } cases[] = {
      {"the right password", "k3stra-test-pass", true},
      {"a wrong password", "guess", false},
      {"no password", std::nullopt, false},
  };
  for (const Case& c : cases) {
    kt::RedisSwarmStore store(*endpoint, c.password);
    kt::TrackerServer server(store, Counter(), [] { return kWallNow; });
    auto o = server.Handle(Login(-1, 0, 1), {0x7F000001, 1}, 0);
    EXPECT_EQ(o.dropped, !c.served) << c.what;
    if (!c.served) {
      EXPECT_EQ(o.reason, DropReason::kStoreUnavailable) << c.what;
      EXPECT_NE(store.Problem().find("refused"), std::string::npos) << c.what << ": " << store.Problem();
      EXPECT_EQ(store.Problem().find("guess"), std::string::npos) << store.Problem();
    }
  }
  EXPECT_EQ(redis.Cli({"EXISTS", "kestra:tracker:uid"}), "1\n");
}

// One scripted client over UDP.
struct UdpClient {
  kestra::test::UdpTestPeer peer;
  std::int32_t uid = -1;
  std::uint32_t token = 0;

  std::optional<std::string> Ask(const std::string& datagram, const Address& tracker) {
    peer.Send(datagram, tracker);
    return peer.ReceiveWithin(5000);
  }
};

Address TrackerAddress(const kestra::test::TrackerChild& t) {
  return {0x7F000001, static_cast<std::uint16_t>(std::stoi(t.port()))};
}

// Two kestra-tracker processes on one Redis serve one swarm between them:
// a member logged in at one is answered by the other; with Redis killed
// both go on running and say why they drop, and serve again once it is back.
TEST(KestraTrackerWithRedis, TwoProcessesShareOneSwarm) {
  RedisServer redis;
  kestra::test::TrackerChild one(KESTRA_BIN_DIR, {"--store", redis.Url(2)});
  kestra::test::TrackerChild two(KESTRA_BIN_DIR, {"--store", redis.Url(2)});
  ASSERT_FALSE(one.port().empty()) << one.Output();
  ASSERT_FALSE(two.port().empty()) << two.Output();
  UdpClient a, b;
  for (auto [client, tracker] : {std::pair{&a, &one}, std::pair{&b, &two}}) {
    auto answer = client->Ask(Login(-1, 0, 4), TrackerAddress(*tracker));
    ASSERT_TRUE(answer);
    auto ack = tm::DecodeLoginAck(*answer);
    ASSERT_TRUE(ack);
    client->uid = ack->uid;
    client->token = ack->token;
  }
  EXPECT_NE(a.uid, b.uid);
  // a asks the tracker it did not log in to.
  auto list = a.Ask(Header(tm::kRequestPeerInfo, a.uid, a.token), TrackerAddress(two));
  ASSERT_TRUE(list);
  auto np = tm::DecodeNewPeers(*list);
  ASSERT_TRUE(np && np->used() == 1);
  EXPECT_EQ(np->records[0].uid, b.uid);
  EXPECT_EQ(np->records[0].udp_port, b.peer.address().port);
  // The swarm sits in the database the URL names.
  EXPECT_EQ(redis.Cli({"-n", "2", "EXISTS", "kestra:tracker:m:" + std::to_string(a.uid)}), "1\n");

  redis.Kill();
  a.peer.Send(Header(tm::kHeartbeat, a.uid, a.token), TrackerAddress(one));
  EXPECT_TRUE(kestra::test::WaitUntil([&] { return one.Output().find("store unavailable: ") != std::string::npos; }))
      << one.Output();
  EXPECT_NE(one.Output().find("recv Heartbeat from " + a.peer.address().ToString() + " uid=" + std::to_string(a.uid) +
                              " dropped"), std::string::npos);
  redis.Restart();
  // Within a reconnect interval or two the members are served again.
  std::optional<std::string> again;
  ASSERT_TRUE(kestra::test::WaitUntil([&] {
    a.peer.Send(Header(tm::kRequestPeerInfo, a.uid, a.token), TrackerAddress(one));
    again = a.peer.ReceiveWithin(200);
    return again.has_value();
  }, 10000)) << one.Output();
  auto np2 = tm::DecodeNewPeers(*again);
  ASSERT_TRUE(np2 && np2->used() == 1);
  EXPECT_EQ(np2->records[0].uid, b.uid);
  EXPECT_TRUE(kestra::test::WaitUntil([&] { return one.Output().find("store available again") != std::string::npos; }));
}

// A password never goes on the command line: a URL that carries one is
// refused before anything starts, and the refusal does not repeat it.
TEST(KestraTrackerWithRedis, AUrlWithAPasswordIsRefused) {
  struct Case {
    const char* url;
    const char* says;
  } cases[] = {
      {"redis://admin:hunter2@127.0.0.1:6379", "password"},
      {"redis://127.0.0.1", "redis://HOST:PORT"},
      {"memory", "redis://HOST:PORT"},
  };
  for (const Case& c : cases) {
    auto run = kestra::test::RunProgramSplit({std::string(KESTRA_BIN_DIR) + "/kestra-tracker", "--bind",
                                              "127.0.0.1", "--port", "0", "--store", c.url});
    ASSERT_TRUE(run.exit_code) << c.url;
    EXPECT_NE(*run.exit_code, 0) << c.url;
    const std::string why = run.err.substr(0, run.err.find('\n'));  // the usage follows
    EXPECT_NE(why.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  }
}

TEST(RedisSwarmStoreUrl, OnlyAHostPortAndDatabaseAreTaken) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:6379", true, "127.0.0.1", 6379, 0},
      {"redis://localhost:7000/3", true, "localhost", 7000, 3},
      {"redis://127.0.0.1", false, "", 0, 0},
      {"redis://127.0.0.1:0", false, "", 0, 0},
      {"redis://127.0.0.1:65536", false, "", 0, 0},
      {"redis://127.0.0.1:6379/x", false, "", 0, 0},
      {"redis://:6379", false, "", 0, 0},
      {"redis://host name:6379", false, "", 0, 0},
      {"http://127.0.0.1:6379", false, "", 0, 0},
      {"redis://user:secret@127.0.0.1:6379", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    std::string why;
    auto e = kt::ParseRedisUrl(c.url, why);
    EXPECT_EQ(e.has_value(), c.ok) << c.url;
    if (!e) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->db, c.db);
  }
  std::string why;
  kt::ParseRedisUrl("redis://user:secret@127.0.0.1:6379", why);
  EXPECT_NE(why.find("password"), std::string::npos) << why;
  EXPECT_EQ(why.find("secret"), std::string::npos) << why;
}

}  // namespace
