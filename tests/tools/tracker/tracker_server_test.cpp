// The tracker's handling of one datagram, with a clock and a store in hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "downloader/p2p/tracker_messages.h"
#include "tools/tracker/swarm_store.h"
#include "tools/tracker/tracker_server.h"

namespace {

namespace tm = zelt::tracker_msg;
using kestra::tracker::Member;
using kestra::tracker::MemorySwarmStore;
using kestra::tracker::TrackerServer;
using platform::net::Address;

std::string Login(std::int32_t uid, std::uint32_t token, std::uint8_t swarm, std::uint32_t tcp_ip = 0x7F000001) {
  tm::Login m;
  m.header = tm::MakeHeader(tm::kLogin, 0, uid, token);
  m.digest.fill(swarm);
  m.tcp_ip = tcp_ip;
  m.tcp_port = 4000;
  return tm::EncodeLogin(m);
}

std::string Header(std::uint32_t type, const tm::LoginAck& ack) {
  return tm::EncodeHeaderOnly(tm::MakeHeader(type, 0, ack.uid, ack.token));
}

// 'A' LoginAck, 'R' LoginRefuse, '-' no answer.
char Answer(const kestra::tracker::Outcome& o) {
  if (o.replies.empty()) return '-';
  const auto type = tm::DecodeHeader(o.replies[0].datagram)->type;
  return type == tm::kLoginAck ? 'A' : type == tm::kLoginRefuse ? 'R' : '?';
}

std::optional<tm::LoginAck> Ack(const kestra::tracker::Outcome& o) {
  if (o.replies.size() != 1) return std::nullopt;
  return tm::DecodeLoginAck(o.replies[0].datagram);
}

TEST(TrackerServer, ForgetsOnlyMembersSilentLongerThanTheIdleTime) {
  MemorySwarmStore store;
  std::uint32_t r = 1;
  TrackerServer server(store, [&] { return r++; });
  const Address a{0x7F000001, 1001}, b{0x7F000001, 1002};
  auto ack_a = Ack(server.Handle(Login(-1, 0, 1), a, 1000));
  auto ack_b = Ack(server.Handle(Login(-1, 0, 1), b, 1000));
  ASSERT_TRUE(ack_a && ack_b);
  // b beats at 50 s; a stays silent.
  EXPECT_FALSE(server.Handle(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 0, ack_b->uid, ack_b->token)), b,
                             50000).dropped);
  EXPECT_EQ(server.ForgetSilent(61000, 60000), 0u);  // a silent exactly 60 s
  EXPECT_EQ(server.ForgetSilent(61001, 60000), 1u);
  EXPECT_FALSE(store.Find(ack_a->uid));
  EXPECT_TRUE(store.Find(ack_b->uid));
}

TEST(TrackerServer, AFullStoreRefusesAndARepeatedLoginTakesANewPlace) {
  MemorySwarmStore store(2);
  std::uint32_t r = 7;
  TrackerServer server(store, [&] { return r++; });
  const Address a{0x7F000001, 1001}, b{0x7F000001, 1002}, c{0x7F000001, 1003};
  auto ack_a = Ack(server.Handle(Login(-1, 0, 1), a, 0));
  ASSERT_TRUE(ack_a);
  ASSERT_TRUE(Ack(server.Handle(Login(-1, 0, 1), b, 0)));
  auto refused = server.Handle(Login(-1, 0, 1), c, 0);
  ASSERT_EQ(refused.replies.size(), 1u);
  EXPECT_EQ(tm::DecodeHeader(refused.replies[0].datagram)->type, tm::kLoginRefuse);
  // a logs in again with its own uid and token: the old place is freed.
  auto again = Ack(server.Handle(Login(ack_a->uid, ack_a->token, 1), a, 0));
  ASSERT_TRUE(again);
  EXPECT_NE(again->uid, ack_a->uid);
  EXPECT_FALSE(store.Find(ack_a->uid));
  EXPECT_EQ(store.size(), 2u);
}

TEST(TrackerServer, UnreadableDatagramsPrintNothingAndAnswerNothing) {
  MemorySwarmStore store;
  TrackerServer server(store, [] { return 1u; });
  const Address a{0x7F000001, 1001};
  const std::string cases[] = {"", std::string(19, 'x'), std::string(513, 'x')};
  for (const std::string& d : cases) {
    auto o = server.Handle(d, a, 0);
    EXPECT_TRUE(o.dropped);
    EXPECT_TRUE(o.line.empty());
    EXPECT_TRUE(o.replies.empty());
  }
  auto unknown = server.Handle(tm::EncodeHeaderOnly(tm::MakeHeader(4242, 0, 1, 1)), a, 0);
  EXPECT_TRUE(unknown.dropped);
  EXPECT_EQ(unknown.line, "recv Unknown from 127.0.0.1:1001 uid=1");
  EXPECT_EQ(store.size(), 0u);
}

// A quiet server builds no line, and answers as it would otherwise.
TEST(TrackerServer, QuietServerBuildsNoLineButAnswersAlike) {
  MemorySwarmStore loud_store, quiet_store;
  TrackerServer loud(loud_store, [] { return 7u; });
  TrackerServer quiet(quiet_store, [] { return 7u; });
  quiet.set_lines(false);
  const Address a{0x7F000001, 1001};
  const std::string datagrams[] = {Login(-1, 0, 1), tm::EncodeHeaderOnly(tm::MakeHeader(4242, 0, 1, 1)),
                                   tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 0, 5, 5))};
  for (const std::string& d : datagrams) {
    const auto l = loud.Handle(d, a, 0);
    const auto q = quiet.Handle(d, a, 0);
    EXPECT_FALSE(l.line.empty());
    EXPECT_TRUE(q.line.empty());
    EXPECT_EQ(q.dropped, l.dropped);
    EXPECT_EQ(q.reason, l.reason);
    EXPECT_EQ(q.type, l.type);
    ASSERT_EQ(q.replies.size(), l.replies.size());
    for (std::size_t i = 0; i < q.replies.size(); ++i) EXPECT_EQ(q.replies[i].datagram, l.replies[i].datagram);
  }
  EXPECT_EQ(quiet_store.size(), 1u);
}

// Every datagram without effect is counted under one reason, and only those.
TEST(TrackerServer, EveryDropNamesItsReason) {
  using kestra::tracker::DropReason;
  MemorySwarmStore store;
  std::uint32_t r = 1;
  kestra::tracker::TrackerLimits limits;
  limits.members_per_address = 1;
  TrackerServer server(store, [&] { return r++; }, {}, limits);
  const Address a{0x7F000001, 1001}, other{0x7F000002, 1001};
  auto ack = Ack(server.Handle(Login(-1, 0, 1), a, 0));
  ASSERT_TRUE(ack);
  const auto of = [&](std::uint32_t type, std::int32_t uid, std::uint32_t token) {
    return tm::EncodeHeaderOnly(tm::MakeHeader(type, 0, uid, token));
  };
  tm::HolepunchRequest to_nobody;
  to_nobody.header = tm::MakeHeader(tm::kHolepunchRequest, 0, ack->uid, ack->token);
  to_nobody.target.uid = ack->uid + 100;
  struct Case {
    const char* what;
    std::string datagram;
    Address from;
    std::uint32_t type;
    DropReason reason;
  } cases[] = {
      {"heartbeat", of(tm::kHeartbeat, ack->uid, ack->token), a, tm::kHeartbeat, DropReason::kNone},
      {"short", std::string(7, 'x'), a, 0, DropReason::kUnreadable},
      {"unknown type", of(4242, ack->uid, ack->token), a, 4242, DropReason::kMalformed},
      {"percent without body", of(tm::kReportPercent, ack->uid, ack->token), a, tm::kReportPercent,
       DropReason::kMalformed},
      {"nobody's uid", of(tm::kHeartbeat, ack->uid + 1, ack->token), a, tm::kHeartbeat, DropReason::kUnknownMember},
      {"wrong token", of(tm::kHeartbeat, ack->uid, ack->token + 1), a, tm::kHeartbeat, DropReason::kNotTheMember},
      {"other address", of(tm::kHeartbeat, ack->uid, ack->token), other, tm::kHeartbeat, DropReason::kNotTheMember},
      {"hole punch to nobody", tm::EncodeHolepunchRequest(to_nobody), a, tm::kHolepunchRequest,
       DropReason::kNotAllowed},
      {"full address, refused", Login(-1, 0, 1), {0x7F000001, 1002}, tm::kLogin, DropReason::kNone},
      {"full address, beyond the pace", Login(-1, 0, 1), {0x7F000001, 1003}, tm::kLogin, DropReason::kRefused},
  };
  for (const Case& c : cases) {
    const auto o = server.Handle(c.datagram, c.from, 10);
    EXPECT_EQ(o.type, c.type) << c.what;
    EXPECT_EQ(o.dropped, c.reason != DropReason::kNone) << c.what;
    EXPECT_STREQ(kestra::tracker::DropReasonName(o.reason), kestra::tracker::DropReasonName(c.reason)) << c.what;
  }
}

// One address holds members_per_address members; beyond, it is refused
// at most once a second, whatever port it uses, and another address still
// gets in.
TEST(TrackerServer, OneAddressHoldsABoundedNumberOfMembersAndIsRefusedAtAPace) {
  MemorySwarmStore store;
  std::uint32_t r = 1;
  kestra::tracker::TrackerLimits limits;
  limits.members_per_address = 3;
  TrackerServer server(store, [&] { return r++; }, {}, limits);
  const std::uint32_t flooder = 0x7F000001, newcomer = 0x7F000002;
  struct Step {
    std::uint32_t ip;
    std::uint16_t port;
    std::uint64_t now_ms;
    char answer;
  } steps[] = {
      {flooder, 1, 0, 'A'},     {flooder, 2, 0, 'A'},      {flooder, 3, 0, 'A'},
      {flooder, 4, 0, 'R'},     {flooder, 5, 10, '-'},     {flooder, 4, 999, '-'},
      {newcomer, 1, 999, 'A'},  {flooder, 6, 1000, 'R'},   {flooder, 7, 1500, '-'},
      {newcomer, 2, 1500, 'A'}, {flooder, 8, 2000, 'R'},
  };
  std::string got, wanted;
  for (const Step& s : steps) {
    got += Answer(server.Handle(Login(-1, 0, 1), Address{s.ip, s.port}, s.now_ms));
    wanted += s.answer;
  }
  EXPECT_EQ(got, wanted);
  EXPECT_EQ(store.CountFrom(flooder), 3u);
  EXPECT_EQ(store.CountFrom(newcomer), 2u);
  EXPECT_TRUE(store.Consistent());
}

// Refusals answer any source, forged ones too: over many addresses they
// are bounded by the pacer's table, a second at a time.
TEST(TrackerServer, RefusalsToManyAddressesAreBoundedToo) {
  MemorySwarmStore full(0);
  std::uint32_t r = 1;
  TrackerServer server(full, [&] { return r++; });
  for (const std::uint64_t now : {std::uint64_t{5000}, std::uint64_t{6000}}) {
    std::size_t refusals = 0;
    for (std::uint32_t i = 0; i < 3 * kestra::tracker::kRefusalSlots; ++i)
      refusals += Answer(server.Handle(Login(-1, 0, 1), {0x0B000000u + i, 1}, now)) == 'R' ? 1 : 0;
    EXPECT_LE(refusals, kestra::tracker::kRefusalSlots) << now;
    EXPECT_GE(refusals, kestra::tracker::kRefusalSlots / 2) << now;
  }
}

// A datagram from a uid nobody has is answered with LoginRefuse (a core whose
// login was lost logs in again), but forged sources cannot draw a flood:
// once a second per address, and no more than the pacer's table in all.
TEST(TrackerServer, RefusalsToUnknownMembersAreBoundedLikeLoginRefusals) {
  MemorySwarmStore store;
  std::uint32_t r = 1;
  TrackerServer server(store, [&] { return r++; });
  for (const std::uint64_t now : {std::uint64_t{5000}, std::uint64_t{6000}}) {
    std::size_t refusals = 0;
    for (std::uint32_t i = 0; i < 3 * kestra::tracker::kRefusalSlots; ++i) {
      auto o = server.Handle(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 0, static_cast<std::int32_t>(i + 1), 7)),
                             {0x0B000000u + i, 1}, now);
      EXPECT_TRUE(o.dropped);
      refusals += Answer(o) == 'R' ? 1 : 0;
    }
    EXPECT_LE(refusals, kestra::tracker::kRefusalSlots) << now;
    EXPECT_GE(refusals, kestra::tracker::kRefusalSlots / 2) << now;
  }
  // One address: one refusal a second, whatever the uids and ports.
  std::string got;
  for (std::uint64_t now : {7000, 7001, 7999, 8000}) {
    got += Answer(server.Handle(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kRequestPeerInfo, 0, 99, 7)),
                                {0x0C000001, static_cast<std::uint16_t>(now)}, now));
  }
  EXPECT_EQ(got, "R--R");
}

// A member that logs in again from its address on another port (a core does
// after a refusal or a UDP failure) gives up its old place, so a full
// address lets it back in.
TEST(TrackerServer, ALoginAgainFromTheSameAddressFreesTheOldPlace) {
  MemorySwarmStore store;
  std::uint32_t r = 1;
  kestra::tracker::TrackerLimits limits;
  limits.members_per_address = 2;
  TrackerServer server(store, [&] { return r++; }, {}, limits);
  auto a = Ack(server.Handle(Login(-1, 0, 1), {0x0A000001, 1}, 0));
  ASSERT_TRUE(a);
  ASSERT_TRUE(Ack(server.Handle(Login(-1, 0, 1), {0x0A000001, 2}, 0)));
  // With a wrong token, or from another address, it is a stranger.
  EXPECT_EQ(Answer(server.Handle(Login(a->uid, a->token + 1, 1), {0x0A000001, 3}, 0)), 'R');
  EXPECT_TRUE(store.Find(a->uid));
  auto again = Ack(server.Handle(Login(a->uid, a->token, 1), {0x0A000001, 4}, 0));
  ASSERT_TRUE(again);
  EXPECT_FALSE(store.Find(a->uid));
  EXPECT_EQ(store.CountFrom(0x0A000001), 2u);
}

// A peer list costs the same whatever the swarm's size: the tracker draws a
// few random numbers and names at most 16 members, complete ones first,
// never the asker, never a member of another swarm.
TEST(TrackerServer, PeerListsAreDrawnWithoutGoingThroughTheSwarm) {
  for (const int swarm_size : {3, 17, 50000}) {
    MemorySwarmStore store;
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(swarm_size), draws = 0;
    TrackerServer server(store, [&] {
      ++draws;
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    });
    SCOPED_TRACE("swarm of " + std::to_string(swarm_size) + ", seed " + std::to_string(seed));
    std::set<std::int32_t> complete;
    for (int i = 0; i < swarm_size; ++i) {
      Member m;
      m.uid = 1000000 + i;
      m.swarm.fill(1);
      m.seen = {0x0A000000u + static_cast<std::uint32_t>(i), 5000};
      m.tcp_ip = m.seen.ip;
      if (i % 1000 == 7) {
        m.percent = 100;
        complete.insert(m.uid);
      }
      ASSERT_TRUE(store.Add(m));
    }
    Member stranger;
    stranger.uid = 999;
    stranger.swarm.fill(2);
    ASSERT_TRUE(store.Add(stranger));
    auto asker = Ack(server.Handle(Login(-1, 0, 1), {0x7F000001, 7}, 0));
    ASSERT_TRUE(asker);
    draws = 0;
    auto out = server.Handle(Header(tm::kRequestPeerInfo, *asker), {0x7F000001, 7}, 1);
    EXPECT_LE(draws, 4u * (tm::kNewPeersSlots + 1));
    ASSERT_EQ(out.replies.size(), 1u);
    auto np = tm::DecodeNewPeers(out.replies[0].datagram);
    ASSERT_TRUE(np);
    const std::size_t expected = std::min<std::size_t>(swarm_size, tm::kNewPeersSlots);
    ASSERT_EQ(np->used(), expected);
    std::set<std::int32_t> named;
    for (std::size_t i = 0; i < np->used(); ++i) {
      const std::int32_t uid = np->records[i].uid;
      EXPECT_TRUE(uid >= 1000000 && uid < 1000000 + swarm_size) << uid;
      named.insert(uid);
      // The complete members come first.
      EXPECT_EQ(complete.count(uid) != 0, i < std::min(complete.size(), expected)) << i;
    }
    EXPECT_EQ(named.size(), expected);
  }
}

// Over many lists every member of a small swarm is named, in varying order.
TEST(TrackerServer, PeerListsNameEveryMemberInTime) {
  MemorySwarmStore store;
  std::uint32_t seed = 777;
  kestra::tracker::Random random = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  tm::Digest swarm;
  swarm.fill(3);
  for (int i = 1; i <= 40; ++i) {
    Member m;
    m.uid = i;
    m.swarm = swarm;
    ASSERT_TRUE(store.Add(m));
  }
  std::set<std::int32_t> named;
  std::set<std::vector<std::int32_t>> lists;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::int32_t> list;
    for (const Member& m : store.PickPeers(swarm, 1, 16, random)) {
      EXPECT_NE(m.uid, 1);
      list.push_back(m.uid);
      named.insert(m.uid);
    }
    EXPECT_EQ(list.size(), 16u);
    EXPECT_EQ(std::set<std::int32_t>(list.begin(), list.end()).size(), 16u);
    lists.insert(list);
  }
  EXPECT_EQ(named.size(), 39u);
  EXPECT_GT(lists.size(), 40u);
}

// 100,000 members falling silent together are forgotten a slice per tick,
// the longest silent first; the store stays consistent through it.
TEST(TrackerServer, SilentMembersAreForgottenASliceAtATime) {
  MemorySwarmStore store;
  std::uint32_t r = 1;
  TrackerServer server(store, [&] { return r++; });
  constexpr std::size_t kSilent = 2 * kestra::tracker::kForgetPerTick + 500;
  for (std::size_t i = 0; i < kSilent; ++i) {
    Member m;
    m.uid = static_cast<std::int32_t>(100 + i);
    m.swarm.fill(static_cast<std::uint8_t>(i % 3));
    m.seen = {0x0A000000u + static_cast<std::uint32_t>(i / 50), 1};
    m.last_seen_ms = 1000 + i;
    ASSERT_TRUE(store.Add(m));
  }
  auto talker = Ack(server.Handle(Login(-1, 0, 0), {0x7F000001, 9}, 500000));
  ASSERT_TRUE(talker);
  const std::uint64_t idle = 60000, now = 1000 + kSilent + idle;
  EXPECT_EQ(server.ForgetSilent(now, idle), kestra::tracker::kForgetPerTick);
  EXPECT_FALSE(store.Find(100));                   // the longest silent went first
  EXPECT_TRUE(store.Find(static_cast<std::int32_t>(100 + kSilent - 1)));
  EXPECT_EQ(server.ForgetSilent(now, idle), kestra::tracker::kForgetPerTick);
  EXPECT_EQ(server.ForgetSilent(now, idle), 500u);
  EXPECT_EQ(server.ForgetSilent(now, idle), 0u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.Find(talker->uid));
  EXPECT_TRUE(store.Consistent());
}

// Members added out of time order (as a test or a tool may) still go
// longest silent first, and a touched member goes last.
TEST(TrackerServer, SilenceOrderHoldsWhateverTheOrderOfAdding) {
  MemorySwarmStore store;
  const std::uint64_t seen[] = {5000, 1000, 3000, 1000, 9000, 2000};
  for (std::size_t i = 0; i < std::size(seen); ++i) {
    Member m;
    m.uid = static_cast<std::int32_t>(i + 1);
    m.seen = {0x7F000001, static_cast<std::uint16_t>(100 + i)};
    m.last_seen_ms = seen[i];
    ASSERT_TRUE(store.Add(m));
    ASSERT_TRUE(store.Consistent()) << i;
  }
  // uid 3 (seen at 3000) beats at 10000.
  kestra::tracker::StoreOp beat;
  beat.uid = 3;
  beat.from = {0x7F000001, 102};
  EXPECT_EQ(store.RunOne(beat, 10000, [] { return 0u; }).result, kestra::tracker::StoreResult::kOk);
  std::vector<std::int32_t> order;
  while (store.size() > 0) {
    const auto before = store.size();
    ASSERT_EQ(store.ForgetSilent(20000, 0, 1), std::optional<std::size_t>(1));
    ASSERT_TRUE(store.Consistent());
    for (std::int32_t uid = 1; uid <= 6; ++uid)
      if (store.Find(uid) == std::nullopt && std::find(order.begin(), order.end(), uid) == order.end())
        order.push_back(uid);
    ASSERT_EQ(store.size(), before - 1);
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{2, 4, 6, 1, 5, 3}));
}

// The TCP address a member announced is passed on only where it can be
// meant; otherwise the address its datagrams come from.
TEST(TrackerServer, AnnouncedTcpAddressesArePassedOnOnlyWhereTheyCanBeMeant) {
  constexpr std::uint32_t kPublicA = 0xCB007101;   // 203.0.113.1, a member's NAT
  constexpr std::uint32_t kPublicB = 0xC6336402;   // 198.51.100.2, another player
  constexpr std::uint32_t kThirdParty = 0x08080808;
  constexpr std::uint32_t kCafe = 0xC0A80105;      // 192.168.1.5
  struct Case {
    const char* name;
    std::uint32_t announced, seen, asker, told;
  } cases[] = {
      {"announced is where it speaks from", kPublicA, kPublicA, kPublicB, kPublicA},
      {"a third party on the internet", kThirdParty, kPublicA, kPublicB, kPublicA},
      {"a third party, asked from its own NAT", kThirdParty, kPublicA, kPublicA, kPublicA},
      {"private, asked from the same NAT (a café)", kCafe, kPublicA, kPublicA, kCafe},
      {"private, asked from elsewhere", kCafe, kPublicA, kPublicB, kPublicA},
      {"10/8 within one NAT", 0x0A010203, kPublicA, kPublicA, 0x0A010203},
      {"172.16/12 within one NAT", 0xAC1F0001, kPublicA, kPublicA, 0xAC1F0001},
      {"172.32 is not private", 0xAC200001, kPublicA, kPublicA, kPublicA},
      {"192.169 is not private", 0xC0A90001, kPublicA, kPublicA, kPublicA},
      {"0.0.0.0", 0, kPublicA, kPublicA, kPublicA},
      {"loopback on one host", 0x7F000009, 0x7F000001, 0x7F000002, 0x7F000009},
      {"loopback, asked from another host", 0x7F000009, kPublicA, kPublicB, kPublicA},
      {"loopback from a public source, same NAT", 0x7F000001, kPublicA, kPublicA, 0x7F000001},
      {"public address announced from loopback", kThirdParty, 0x7F000001, 0x7F000001, 0x7F000001},
  };
  for (const Case& c : cases) {
    Member m;
    m.tcp_ip = c.announced;
    m.seen = {c.seen, 4000};
    EXPECT_EQ(kestra::tracker::TcpAddressFor(m, c.asker), c.told) << c.name;
  }
}

// The same rule in the answers: a peer list and a hole punch.
TEST(TrackerServer, PeerListsAndHolePunchesCarryTheCheckedAddress) {
  MemorySwarmStore store;
  std::uint32_t r = 1;
  TrackerServer server(store, [&] { return r++; });
  const Address liar{0xCB007101, 5001}, asker{0xC6336402, 5002};
  auto l = Ack(server.Handle(Login(-1, 0, 1, 0x08080808), liar, 0));
  auto a = Ack(server.Handle(Login(-1, 0, 1, asker.ip), asker, 0));
  ASSERT_TRUE(l && a);
  auto np = tm::DecodeNewPeers(server.Handle(Header(tm::kRequestPeerInfo, *a), asker, 1).replies.at(0).datagram);
  ASSERT_TRUE(np && np->used() == 1);
  EXPECT_EQ(np->records[0].tcp_ip, liar.ip);
  EXPECT_EQ(np->records[0].tcp_port, 4000);
  EXPECT_EQ(np->records[0].udp_ip, liar.ip);
  tm::HolepunchRequest hr;
  hr.header = tm::MakeHeader(tm::kHolepunchRequest, 0, l->uid, l->token);
  hr.target.uid = a->uid;
  auto punch = tm::DecodeHolepunch(server.Handle(tm::EncodeHolepunchRequest(hr), liar, 2).replies.at(0).datagram);
  ASSERT_TRUE(punch);
  EXPECT_EQ(punch->from.tcp_ip, liar.ip);
}

// A list of peers and a hole punch name their receiver's login in the header:
// the asker's for its list, the target's for a hole punch, never the other
// member's and never 0.
TEST(TrackerServer, PeerListsAndHolePunchesNameTheirReceiversLogin) {
  MemorySwarmStore store;
  std::uint32_t r = 0x51000000;
  TrackerServer server(store, [&] { return r += 0x1011; });
  const Address a{0x7F000001, 5001}, b{0x7F000001, 5002};
  auto ack_a = Ack(server.Handle(Login(-1, 0, 1), a, 0));
  auto ack_b = Ack(server.Handle(Login(-1, 0, 1), b, 0));
  ASSERT_TRUE(ack_a && ack_b);
  ASSERT_NE(ack_a->token, ack_b->token);
  tm::HolepunchRequest punch_b;
  punch_b.header = tm::MakeHeader(tm::kHolepunchRequest, 0, ack_a->uid, ack_a->token);
  punch_b.target.uid = ack_b->uid;
  tm::HolepunchRequest punch_a;
  punch_a.header = tm::MakeHeader(tm::kHolepunchRequest, 0, ack_b->uid, ack_b->token);
  punch_a.target.uid = ack_a->uid;
  struct Case {
    const char* name;
    std::string request;
    Address from;
    std::uint32_t answer_type;
    Address to;
    const tm::LoginAck& receiver;
  } cases[] = {
      {"a asks for peers", Header(tm::kRequestPeerInfo, *ack_a), a, tm::kNewPeers, a, *ack_a},
      {"b asks for peers", Header(tm::kRequestPeerInfo, *ack_b), b, tm::kNewPeers, b, *ack_b},
      {"a punches to b", tm::EncodeHolepunchRequest(punch_b), a, tm::kHolepunch, b, *ack_b},
      {"b punches to a", tm::EncodeHolepunchRequest(punch_a), b, tm::kHolepunch, a, *ack_a},
  };
  for (const Case& c : cases) {
    auto o = server.Handle(c.request, c.from, 1);
    ASSERT_EQ(o.replies.size(), 1u) << c.name;
    EXPECT_EQ(o.replies[0].to, c.to) << c.name;
    auto h = tm::DecodeHeader(o.replies[0].datagram);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->type, c.answer_type) << c.name;
    EXPECT_EQ(h->uid, c.receiver.uid) << c.name;
    EXPECT_EQ(h->token, c.receiver.token) << c.name;
  }
}

}  // namespace
