// The load generator's check of answers: each answer a tracker or an echo
// server may give is taken or called wrong field by field, and hostile
// datagrams of any length and content give a verdict, never a crash.
#include "bench/tracker/load_roster.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace tm = zelt::tracker_msg;
using kestra::bench::Checked;
using kestra::bench::kNone;
using kestra::bench::PlayerState;
using kestra::bench::Roster;
using kestra::bench::Verdict;

// Swarm 0 of five players, swarm 1 of three, two players per address: the
// third address holds the last of swarm 0 and the first of swarm 1. Every
// player is logged in with uid 100 + index.
Roster MakeRoster() {
  Roster r({5, 3}, 2, 0x7F200001);
  for (std::size_t i = 0; i < r.places().size(); ++i) r.places()[i].address.port = static_cast<std::uint16_t>(4000 + i);
  for (std::uint32_t i = 0; i < r.players().size(); ++i) {
    r.SetUid(i, static_cast<std::int32_t>(100 + i), 7000 + i);
    r.players()[i].state = PlayerState::kIn;
    r.CountIn(r.players()[i].swarm, 1);
  }
  return r;
}

tm::PeerRecord RecordOf(const Roster& r, std::uint32_t player) {
  const auto& p = r.players()[player];
  const auto& a = r.places()[p.socket].address;
  return {p.uid, a.ip, a.port, a.ip, p.tcp_port};
}

std::string NewPeersTo(const Roster& r, std::uint32_t asker, const std::vector<tm::PeerRecord>& records,
                       std::int32_t count) {
  tm::NewPeers np;
  np.header = tm::MakeHeader(tm::kNewPeers, 9, r.players()[asker].uid, r.players()[asker].token);
  for (std::size_t i = 0; i < records.size(); ++i) np.records[i] = records[i];
  np.count = count;
  return tm::EncodeNewPeers(np);
}

TEST(TrackerLoadRoster, LayoutGivesEachAddressItsPlayersAndSwarms) {
  Roster r = MakeRoster();
  ASSERT_EQ(r.places().size(), 4u);
  EXPECT_EQ(r.places()[2].first_player, 4u);
  EXPECT_EQ(r.players()[4].swarm, 0u);
  EXPECT_EQ(r.players()[5].swarm, 1u);
  EXPECT_EQ(r.players()[5].socket, 2u);
  EXPECT_EQ(r.places()[3].address.ip, 0x7F200004u);
  EXPECT_EQ(r.PlayerOfUid(105), 5u);
  EXPECT_EQ(r.PlaceOf(r.places()[1].address), 1u);
  EXPECT_EQ(r.PlaceOf({r.places()[1].address.ip, 1}), kNone);
  EXPECT_NE(kestra::bench::SwarmDigest(0), kestra::bench::SwarmDigest(1));
  // An address never ends in .0 or .255.
  Roster wide({600}, 1, 0x7F2000FE);
  for (const auto& place : wide.places()) {
    EXPECT_NE(place.address.ip & 0xFF, 0u);
    EXPECT_NE(place.address.ip & 0xFF, 0xFFu);
  }
}

// A tracker on Redis hands out uids from wherever its counter starts, near
// the top of the range too: the roster looks them up from the first it is
// given, and a uid far from them is wrong.
TEST(TrackerLoadRoster, UidsAreLookedUpFromWhereTheTrackersStart) {
  Roster r({4}, 1, 0x7F200001);
  const std::int32_t first = 2000000000;
  r.SetUid(0, first, 1);
  r.SetUid(1, first - 3, 2);  // answered after a later one
  EXPECT_EQ(r.PlayerOfUid(first), 0u);
  EXPECT_EQ(r.PlayerOfUid(first - 3), 1u);
  EXPECT_EQ(r.PlayerOfUid(5), kNone);
  tm::LoginAck ack;
  ack.header = tm::MakeHeader(tm::kLoginAck, 1, 0, 0);
  ack.token = 42;
  r.places()[2].login_pending = 2;
  for (const std::int32_t uid : {first + 7, first - 7}) {
    ack.uid = uid;
    EXPECT_EQ(r.CheckTrackerAnswer(tm::EncodeLoginAck(ack), 2).verdict, Verdict::kAnswered) << uid;
  }
  for (const std::int32_t uid : {5, first - kestra::bench::kUidsBelowFirst - 1}) {
    ack.uid = uid;
    EXPECT_EQ(r.CheckTrackerAnswer(tm::EncodeLoginAck(ack), 2).verdict, Verdict::kWrong) << uid;
  }
}

TEST(TrackerLoadRoster, LoginAnswers) {
  Roster r = MakeRoster();
  tm::LoginAck ack;
  ack.header = tm::MakeHeader(tm::kLoginAck, 1, 0, 0);
  ack.uid = 555;
  ack.token = 42;
  const std::string good = tm::EncodeLoginAck(ack);
  // Nobody at the address awaits a LoginAck yet.
  EXPECT_EQ(r.CheckTrackerAnswer(good, 1).verdict, Verdict::kWrong);
  r.places()[1].login_pending = 3;
  const Checked c = r.CheckTrackerAnswer(good, 1);
  EXPECT_EQ(c.verdict, Verdict::kAnswered);
  EXPECT_EQ(c.player, 3u);
  EXPECT_EQ(c.uid, 555);
  EXPECT_EQ(c.token, 42u);
  EXPECT_EQ(r.CheckTrackerAnswer(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kLoginRefuse, 1, 0, 0)), 1).verdict,
            Verdict::kRefused);
  struct Case {
    const char* name;
    std::function<void(tm::LoginAck&)> spoil;
  } cases[] = {
      {"refusing result", [](tm::LoginAck& a) { a.result = 1; }},
      {"uid 0", [](tm::LoginAck& a) { a.uid = 0; }},
      {"negative uid", [](tm::LoginAck& a) { a.uid = -5; }},
      {"uid beyond the roster", [](tm::LoginAck& a) { a.uid = 100 + kestra::bench::kUidSpan; }},
  };
  for (const Case& k : cases) {
    tm::LoginAck bad = ack;
    k.spoil(bad);
    EXPECT_EQ(r.CheckTrackerAnswer(tm::EncodeLoginAck(bad), 1).verdict, Verdict::kWrong) << k.name;
  }
  EXPECT_EQ(r.CheckTrackerAnswer(good.substr(0, 31), 1).verdict, Verdict::kWrong);
  EXPECT_EQ(r.CheckTrackerAnswer(good, 99).verdict, Verdict::kWrong);  // not a place of ours
  // Types no request is answered with.
  EXPECT_EQ(r.CheckTrackerAnswer(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 1, 103, 7003)), 1).verdict,
            Verdict::kWrong);
}

TEST(TrackerLoadRoster, NewPeersIsCheckedRecordByRecord) {
  Roster r = MakeRoster();
  // Player 6 (swarm 1, address 3) asked; its swarm holds players 5 and 7 besides it.
  r.players()[6].awaiting = tm::kRequestPeerInfo;
  const auto p5 = RecordOf(r, 5), p7 = RecordOf(r, 7);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5}, 2), 3).verdict, Verdict::kAnswered);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5}, 2), 3).player, 6u);

  auto moved = p5;
  moved.udp_port ^= 1;
  auto other_tcp = p5;
  other_tcp.tcp_ip = 0x7F000001;
  auto unknown = p5;
  unknown.uid = 9999;
  struct Case {
    const char* name;
    std::vector<tm::PeerRecord> records;
    std::int32_t count;
  } wrong[] = {
      {"one member left out", {p7}, 1},
      {"count beyond the swarm", {p7, p5, p5}, 3},
      {"negative count", {}, -1},
      {"huge count", {p7, p5}, INT_MAX},
      {"the asker itself", {p7, RecordOf(r, 6)}, 2},
      {"a member twice", {p7, p7}, 2},
      {"a member of another swarm", {p7, RecordOf(r, 4)}, 2},
      {"another UDP port", {p7, moved}, 2},
      {"another TCP address", {p7, other_tcp}, 2},
      {"a uid nobody holds", {p7, unknown}, 2},
  };
  for (const Case& k : wrong)
    EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, k.records, k.count), 3).verdict, Verdict::kWrong) << k.name;

  // The list must be the asker's: its token, its address, its request.
  std::string spoiled = NewPeersTo(r, 6, {p7, p5}, 2);
  spoiled[12] ^= 1;  // token
  EXPECT_EQ(r.CheckTrackerAnswer(spoiled, 3).verdict, Verdict::kWrong);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5}, 2), 2).verdict, Verdict::kWrong);
  r.players()[6].awaiting = 0;
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5}, 2), 3).verdict, Verdict::kWrong);
  r.players()[6].awaiting = tm::kRequestPeerInfo;

  // A uid not learnt yet is taken from an address whose player is logging
  // in to that swarm, and from no other.
  r.places()[2].login_pending = 5;
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, unknown}, 2), 3).verdict, Verdict::kAnswered);
  r.places()[2].login_pending = 4;  // that one logs in to swarm 0
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, unknown}, 2), 3).verdict, Verdict::kWrong);
  r.places()[2].login_pending = kNone;

  // A player that logged in again holds a new uid; a list the tracker wrote
  // before that login reached it names the old one, which is still taken.
  // A list to the old uid is not, and after one more login the oldest uid
  // is nobody's.
  const std::int32_t first = r.players()[5].uid;
  r.SetUid(5, 300, 7300);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5}, 2), 3).verdict, Verdict::kAnswered);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, RecordOf(r, 5)}, 2), 3).verdict, Verdict::kAnswered);
  r.players()[5].awaiting = tm::kRequestPeerInfo;
  std::string to_old = NewPeersTo(r, 5, {p7, RecordOf(r, 6)}, 2);
  const std::uint32_t old_token = 7005;
  std::memcpy(to_old.data() + 8, &first, 4);
  std::memcpy(to_old.data() + 12, &old_token, 4);
  EXPECT_EQ(r.CheckTrackerAnswer(to_old, 2).verdict, Verdict::kWrong);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 5, {p7, RecordOf(r, 6)}, 2), 2).verdict, Verdict::kAnswered);
  r.players()[5].awaiting = 0;
  r.SetUid(5, 301, 7301);
  EXPECT_EQ(r.PlayerOfUid(first), kNone);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5}, 2), 3).verdict, Verdict::kWrong);

  // A lost login widens what the count may be, never what a record may be.
  const auto p5_now = RecordOf(r, 5);
  r.CountLost(1, 1);
  r.places()[2].lost = 1;
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5_now, unknown}, 3), 3).verdict, Verdict::kAnswered);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5_now}, 2), 3).verdict, Verdict::kAnswered);
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5_now, unknown, unknown}, 4), 3).verdict, Verdict::kWrong);
  unknown.udp_port ^= 1;  // from no address of ours
  EXPECT_EQ(r.CheckTrackerAnswer(NewPeersTo(r, 6, {p7, p5_now, unknown}, 3), 3).verdict, Verdict::kWrong);
}

TEST(TrackerLoadRoster, EchoGivesBackTheDatagramSent) {
  Roster r = MakeRoster();
  const std::string sent = tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 3, 102, 7002));
  EXPECT_EQ(r.CheckEchoAnswer(sent, 1).verdict, Verdict::kWrong);  // nothing awaited yet
  r.players()[2].awaiting = tm::kHeartbeat;
  r.players()[2].echo_length = static_cast<std::uint32_t>(sent.size());
  const Checked c = r.CheckEchoAnswer(sent, 1);
  EXPECT_EQ(c.verdict, Verdict::kAnswered);
  EXPECT_EQ(c.player, 2u);
  EXPECT_EQ(r.CheckEchoAnswer(sent + "x", 1).verdict, Verdict::kWrong);
  EXPECT_EQ(r.CheckEchoAnswer(sent, 0).verdict, Verdict::kWrong);
  EXPECT_EQ(r.CheckEchoAnswer(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kRequestPeerInfo, 3, 102, 7002)), 1).verdict,
            Verdict::kWrong);
  EXPECT_EQ(r.CheckEchoAnswer(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 3, 102, 7003)), 1).verdict,
            Verdict::kWrong);
}

// Random datagrams, and well-formed headers of every answered type over
// random bodies: every one gets a verdict; the few a random body could
// make right are not asked about.
TEST(TrackerLoadRoster, HostileDatagramsNeverCrash) {
  const std::uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  Roster r = MakeRoster();
  r.players()[6].awaiting = tm::kRequestPeerInfo;
  r.places()[1].login_pending = 3;
  const std::uint32_t types[] = {tm::kLoginAck, tm::kNewPeers, tm::kLoginRefuse, tm::kHeartbeat, 0xFFFFFFFF};
  std::size_t wrong = 0, total = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string d(random() % 600, '\0');
    for (char& c : d) c = static_cast<char>(random());
    if (d.size() >= tm::kHeaderBytes && i % 2 == 0) {
      const tm::PacketHeader h = tm::MakeHeader(types[random() % 5], 0, 100 + static_cast<std::int32_t>(random() % 10),
                                                7000 + random() % 10);
      std::memcpy(d.data(), &h.type, 4);
      std::memcpy(d.data() + 8, &h.uid, 4);
      std::memcpy(d.data() + 12, &h.token, 4);
    }
    const std::uint32_t place = random() % 6;  // two beyond the roster
    for (const Checked& c : {r.CheckTrackerAnswer(d, place), r.CheckEchoAnswer(d, place)}) {
      ++total;
      if (c.verdict == Verdict::kWrong) {
        ++wrong;
        EXPECT_STRNE(c.why, "");
      } else {
        EXPECT_LT(c.player, r.players().size());
      }
    }
  }
  // Nearly all of them are wrong: only a LoginAck or LoginRefuse at the
  // address awaiting one can be taken from random bytes.
  EXPECT_GT(wrong, total * 9 / 10) << "seed " << seed;
}

}  // namespace
