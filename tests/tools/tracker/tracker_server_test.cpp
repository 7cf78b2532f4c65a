// The tracker's handling of one datagram, with a clock and a store in hand.
#include <gtest/gtest.h>

#include "downloader/p2p/tracker_messages.h"
#include "tools/tracker/swarm_store.h"
#include "tools/tracker/tracker_server.h"

namespace {

namespace tm = zelt::tracker_msg;
using kestra::tracker::MemorySwarmStore;
using kestra::tracker::TrackerServer;
using platform::net::Address;

std::string Login(std::int32_t uid, std::uint32_t token, std::uint8_t swarm) {
  tm::Login m;
  m.header = tm::MakeHeader(tm::kLogin, 0, uid, token);
  m.digest.fill(swarm);
  m.tcp_ip = 0x7F000001;
  m.tcp_port = 4000;
  return tm::EncodeLogin(m);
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

}  // namespace
