// The tracker client against scripted trackers: small UDP sockets on
// 127.0.0.1 that the test reads from and answers by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/p2p/peer_inbox.h"
#include "downloader/p2p/tracker.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"

namespace {

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;
using zelt::Tracker;
using Address = pn::Address;

// A scripted tracker (or stranger).
using ScriptedUdpPeer = kestra::test::UdpTestPeer;

struct AddedPeer {
  tm::PeerRecord record;
  bool holepunch;
};

class FakeHost : public zelt::ITrackerHost {
 public:
  zelt::TrackerList list;
  std::uint32_t interval = 5;
  double fraction = 0;
  bool complete = false;
  std::uint32_t seq = 0;
  std::uint16_t udp_port = 0;
  std::string main_ip;
  std::uint16_t main_port = 0;
  std::vector<AddedPeer> added;
  tm::Digest digest{};
  std::uint32_t bind_ip = pn::kAnyIpv4;

  zelt::TrackerList Trackers() override { return list; }
  std::uint16_t TcpListenPort() override { return 41000; }
  std::uint32_t OwnTcpIp() override { return pn::kLoopbackIpv4; }
  std::uint16_t OwnTcpPort() override { return 41001; }
  tm::Digest TorrentDigest() override { return digest; }
  std::uint32_t ReportIntervalPercent() override { return interval; }
  bool AllVerified() override { return complete; }
  double VerifiedFraction() override { return fraction; }
  std::uint32_t NextSeq() override { return seq++; }
  void SetUdpPort(std::uint16_t port) override { udp_port = port; }
  void SetMainServer(const std::string& ip, std::uint16_t port) override {
    main_ip = ip;
    main_port = port;
  }
  void AddPeer(const tm::PeerRecord& record, bool holepunch) override { added.push_back({record, holepunch}); }
  std::uint32_t BindIp() override { return bind_ip; }
};

class TrackerClientTest : public ::testing::Test {
 protected:
  TrackerClientTest() : poller_([this] { return now_; }) {}

  void Use(std::initializer_list<const ScriptedUdpPeer*> trackers) {
    for (const ScriptedUdpPeer* t : trackers) {
      host_.list.ips.push_back(t->IpText());
      host_.list.ports.push_back(t->address().port);
    }
  }
  Address TrackerAddress() const { return Address{pn::kLoopbackIpv4, tracker_.udp_port()}; }

  // Polls the client until the peer has a datagram of the type (nullopt
  // when none came), dropping others that arrive first.
  std::optional<std::string> Expect(ScriptedUdpPeer& peer, std::uint32_t type) {
    std::optional<std::string> got;
    kestra::test::WaitUntil([&] {
      poller_.Poll();
      while (auto d = peer.Receive()) {
        auto h = tm::DecodeHeader(*d);
        if (h && h->type == type) {
          got = d;
          return true;
        }
      }
      return false;
    }, 3000);
    return got;
  }
  // Everything the client has sent the peer so far. The client takes its
  // turns until its queue is out (a turn sends all it holds), then a marker
  // goes to the peer from a socket of the test's own: the peer holds the
  // client's datagrams ahead of it, so what came before the marker is all.
  std::vector<std::string> Sent(ScriptedUdpPeer& peer) {
    for (int turn = 0; turn < kTurnsToSendQueue; ++turn) poller_.Poll();
    marker_.Send(kMarker, peer.address());
    std::vector<std::string> sent;
    EXPECT_TRUE(kestra::test::WaitUntil([&] {
      while (auto d = peer.Receive()) {
        if (*d == kMarker) return true;
        sent.push_back(*d);
      }
      return false;
    })) << "the marker never came";
    return sent;
  }
  // The same by type.
  std::vector<std::uint32_t> Drain(ScriptedUdpPeer& peer) {
    std::vector<std::uint32_t> types;
    for (const std::string& d : Sent(peer)) {
      auto h = tm::DecodeHeader(d);
      types.push_back(h ? h->type : 0);
    }
    return types;
  }
  // Sends the datagram to the client and polls until the client has read it.
  void Deliver(ScriptedUdpPeer& from, std::string_view d) {
    const std::uint64_t before = tracker_.datagrams_read();
    from.Send(d, TrackerAddress());
    ASSERT_TRUE(kestra::test::WaitUntil([&] {
      poller_.Poll();
      return tracker_.datagrams_read() > before;
    })) << "the client never read the datagram";
  }
  static std::string Ack(std::int32_t uid, std::uint32_t token, std::uint32_t result = 0) {
    tm::LoginAck a;
    a.header = tm::MakeHeader(tm::kLoginAck, 0, 0, 0);
    a.result = result;
    a.uid = uid;
    a.token = token;
    return tm::EncodeLoginAck(a);
  }
  // header_uid and header_token: what the tracker writes in the header.
  static std::string Peers(std::int32_t count, std::vector<tm::PeerRecord> records, std::int32_t header_uid = 0,
                           std::uint32_t header_token = 0) {
    tm::NewPeers m;
    m.header = tm::MakeHeader(tm::kNewPeers, 0, header_uid, header_token);
    m.count = count;
    for (std::size_t i = 0; i < records.size() && i < tm::kNewPeersSlots; ++i) m.records[i] = records[i];
    return tm::EncodeNewPeers(m);
  }
  static std::string Punch(tm::PeerRecord r, std::int32_t header_uid = 0, std::uint32_t header_token = 0) {
    tm::Holepunch m;
    m.header = tm::MakeHeader(tm::kHolepunch, 0, header_uid, header_token);
    m.from = r;
    return tm::EncodeHolepunch(m);
  }
  // A RequestPeerInfo goes out (the clock moved past the request interval):
  // one list of peers will be taken as its answer.
  void AskForPeers() {
    now_ += zelt::kPeerRequestIntervalMs + 1;
    ASSERT_TRUE(tracker_.RequestPeerInfo());
  }
  static std::string Refuse() { return tm::EncodeHeaderOnly(tm::MakeHeader(tm::kLoginRefuse, 0, 0, 0)); }
  // Moves the clock to `at`, ticks, and tells whether a Login went out.
  bool LoginAfterTickAt(ScriptedUdpPeer& tracker, std::uint32_t at) {
    now_ = at;
    tracker_.Tick();
    for (std::uint32_t t : Drain(tracker))
      if (t == tm::kLogin) return true;
    return false;
  }
  // Logs in with `tracker` accepting as uid 7, token 77.
  void LogInWith(ScriptedUdpPeer& tracker) {
    tracker_.Login();
    ASSERT_TRUE(Expect(tracker, tm::kLogin));
    Deliver(tracker, Ack(7, 77));
    ASSERT_TRUE(tracker_.logged_in());
  }

  static constexpr int kTurnsToSendQueue = 2;
  static constexpr std::string_view kMarker = "end of what the client sent";
  ScriptedUdpPeer marker_;
  std::uint32_t now_ = 100000;
  zelt::basicnet::NetPoller poller_;
  FakeHost host_;
  Tracker tracker_{poller_, host_};
};

TEST_F(TrackerClientTest, NoLoginWithoutAUsableList) {
  ScriptedUdpPeer a;
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    std::vector<std::uint16_t> ports;
  } cases[] = {
      {"empty", {}, {}},
      {"more ips than ports", {a.IpText(), a.IpText()}, {a.address().port}},
      {"more ports than ips", {a.IpText()}, {a.address().port, a.address().port}},
  };
  for (const Case& c : cases) {
    host_.list = {c.ips, c.ports};
    tracker_.Login();
    EXPECT_EQ(tracker_.udp_port(), 0) << c.name;
    EXPECT_TRUE(Drain(a).empty()) << c.name;
  }
  // The same tracker in lists of equal length is asked.
  host_.list = {{a.IpText()}, {a.address().port}};
  tracker_.Login();
  EXPECT_NE(tracker_.udp_port(), 0);
  EXPECT_TRUE(Expect(a, tm::kLogin));
}

TEST_F(TrackerClientTest, LoginCarriesOurAddressAndSwarm) {
  ScriptedUdpPeer a;
  Use({&a});
  for (int i = 0; i < 16; ++i) host_.digest[i] = static_cast<std::uint8_t>(i * 3);
  tracker_.Login();
  auto d = Expect(a, tm::kLogin);
  ASSERT_TRUE(d);
  auto login = tm::DecodeLogin(*d);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->header.uid, -1);
  EXPECT_EQ(login->header.token, 0u);
  EXPECT_EQ(login->listen_port, 41000);
  EXPECT_EQ(login->tcp_ip, pn::kLoopbackIpv4);
  EXPECT_EQ(login->tcp_port, 41001);
  EXPECT_EQ(login->digest, host_.digest);
  EXPECT_EQ(host_.udp_port, tracker_.udp_port());
}

TEST_F(TrackerClientTest, FirstAcceptWinsAndTheSecondTrackerGetsALogout) {
  ScriptedUdpPeer a, b;
  Use({&a, &b});
  tracker_.Login();
  ASSERT_TRUE(Expect(a, tm::kLogin));
  ASSERT_TRUE(Expect(b, tm::kLogin));
  Deliver(a, Ack(7, 77));
  ASSERT_TRUE(tracker_.logged_in());
  EXPECT_EQ(tracker_.current(), a.address());
  EXPECT_EQ(tracker_.uid(), 7);
  EXPECT_EQ(tracker_.token(), 77u);
  EXPECT_EQ(host_.main_ip, "127.0.0.1");
  EXPECT_EQ(host_.main_port, a.address().port);

  Deliver(b, Ack(8, 88));
  auto logout = Expect(b, tm::kLogout);
  ASSERT_TRUE(logout);
  auto h = tm::DecodeClientHeader(*logout);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uid, 7);
  EXPECT_EQ(h->token, 77u);
  EXPECT_EQ(tracker_.current(), a.address());
  EXPECT_EQ(tracker_.uid(), 7);
  // The chosen tracker answering twice is not logged out.
  Deliver(a, Ack(7, 77));
  for (std::uint32_t t : Drain(a)) EXPECT_NE(t, tm::kLogout);
}

TEST_F(TrackerClientTest, RefusalBeforeLoginAndNonZeroResultsDoNotLogIn) {
  ScriptedUdpPeer a;
  Use({&a});
  tracker_.Login();
  ASSERT_TRUE(Expect(a, tm::kLogin));
  Deliver(a, Ack(7, 77, 1));
  EXPECT_FALSE(tracker_.logged_in());
  // A refusal does not log in again at once: the next Login waits at least
  // a second after the last (drawn within 1-1.25 s), then comes with a new
  // port search.
  const std::uint32_t sent = now_;
  Deliver(a, Refuse());
  EXPECT_FALSE(LoginAfterTickAt(a, sent + 999));
  EXPECT_TRUE(LoginAfterTickAt(a, sent + 1250));
  EXPECT_NE(tracker_.udp_port(), 0);
  Deliver(a, Ack(9, 99));
  EXPECT_TRUE(tracker_.logged_in());
  EXPECT_EQ(tracker_.uid(), 9);
}

TEST_F(TrackerClientTest, StrangersCannotBecomeOrImpersonateTheTracker) {
  ScriptedUdpPeer a, b, stranger;
  Use({&a, &b});
  tracker_.Login();
  ASSERT_TRUE(Expect(a, tm::kLogin));
  const tm::PeerRecord peer{5, 0x7F000005, 5005, 0x7F000005, 6005};

  // Before login: a stranger's acceptance is dropped.
  Deliver(stranger, Ack(66, 666));
  EXPECT_FALSE(tracker_.logged_in());

  Deliver(a, Ack(7, 77));
  ASSERT_TRUE(tracker_.logged_in());
  EXPECT_EQ(tracker_.current(), a.address());

  // After login: peers and hole punches from anyone but the chosen tracker
  // are dropped, even from the other tracker we asked, even when we asked for
  // peers; a stranger's refusal or acceptance changes nothing.
  AskForPeers();
  Deliver(stranger, Peers(1, {peer}));
  Deliver(stranger, Punch(peer));
  Deliver(b, Peers(1, {peer}));
  Deliver(b, Punch(peer));
  Deliver(stranger, tm::EncodeHeaderOnly(tm::MakeHeader(tm::kLoginRefuse, 0, 0, 0)));
  Deliver(b, tm::EncodeHeaderOnly(tm::MakeHeader(tm::kLoginRefuse, 0, 0, 0)));
  Deliver(stranger, Ack(66, 666));
  EXPECT_TRUE(host_.added.empty());
  EXPECT_TRUE(tracker_.logged_in());
  EXPECT_EQ(tracker_.current(), a.address());
  EXPECT_EQ(tracker_.uid(), 7);
  for (std::uint32_t t : Drain(stranger)) EXPECT_NE(t, tm::kLogout);

  // The chosen tracker's answer is taken.
  Deliver(a, Peers(1, {peer}));
  EXPECT_EQ(host_.added.size(), 1u);
}

TEST_F(TrackerClientTest, NewPeersAreAddedOnceOrTwiceAndSelfIsSkipped) {
  ScriptedUdpPeer a;
  Use({&a});
  LogInWith(a);
  const tm::PeerRecord same{5, 0x7F000005, 5005, 0x7F000005, 6005};
  const tm::PeerRecord differ{6, 0x7F000006, 5006, 0x7F000016, 6006};
  const tm::PeerRecord own{7, 0x7F000007, 5007, 0x7F000007, 6007};
  const tm::PeerRecord zero{0, 0x7F000008, 5008, 0x7F000008, 6008};
  const tm::PeerRecord negative{-4, 0x7F000009, 5009, 0x7F000009, 6009};
  AskForPeers();
  Deliver(a, Peers(5, {same, differ, own, zero, negative}));
  ASSERT_EQ(host_.added.size(), 3u);
  EXPECT_EQ(host_.added[0].record, same);
  EXPECT_EQ(host_.added[1].record, differ);
  tm::PeerRecord differ_via_udp = differ;
  differ_via_udp.tcp_ip = differ.udp_ip;
  EXPECT_EQ(host_.added[2].record, differ_via_udp);
  for (const AddedPeer& p : host_.added) EXPECT_FALSE(p.holepunch);

  // A count beyond the slots reads the 16 the message holds; a count
  // smaller than the filled slots reads only that many.
  host_.added.clear();
  std::vector<tm::PeerRecord> many;
  for (int i = 0; i < 16; ++i) many.push_back({100 + i, 0x7F000100u + i, 7000, 0x7F000100u + i, 8000});
  AskForPeers();
  Deliver(a, Peers(1000, many));
  EXPECT_EQ(host_.added.size(), 16u);
  host_.added.clear();
  AskForPeers();
  Deliver(a, Peers(2, many));
  EXPECT_EQ(host_.added.size(), 2u);

  // A hole punch names one peer, flagged.
  host_.added.clear();
  Deliver(a, Punch(differ));
  ASSERT_EQ(host_.added.size(), 2u);
  EXPECT_TRUE(host_.added[0].holepunch);
  EXPECT_EQ(host_.added[0].record, differ);
  EXPECT_EQ(host_.added[1].record, differ_via_udp);
  host_.added.clear();
  Deliver(a, Punch(own));
  Deliver(a, Punch(zero));
  EXPECT_TRUE(host_.added.empty());
}

TEST_F(TrackerClientTest, ShortOversizedAndUnknownDatagramsAreDropped) {
  ScriptedUdpPeer a;
  Use({&a});
  LogInWith(a);
  const std::uint16_t port = tracker_.udp_port();
  const tm::PeerRecord peer{5, 0x7F000005, 5005, 0x7F000005, 6005};
  const std::string full = Peers(1, {peer});
  AskForPeers();  // none of the cases uses up its answer
  const std::string cases[] = {
      "",                                   // empty
      full.substr(0, 19),                   // shorter than a header
      full.substr(0, 343),                  // shorter than its type
      full + std::string(200, 'x'),         // over 512 bytes
      Punch(peer).substr(0, 59),
      tm::EncodeHeaderOnly(tm::MakeHeader(999, 0, 0, 0)),
  };
  for (const std::string& d : cases) Deliver(a, d);
  EXPECT_TRUE(host_.added.empty());
  EXPECT_TRUE(tracker_.logged_in());
  EXPECT_EQ(tracker_.udp_port(), port);  // the socket was kept
  Deliver(a, full);
  EXPECT_EQ(host_.added.size(), 1u);
}

TEST_F(TrackerClientTest, PercentReportsFollowTheInterval) {
  ScriptedUdpPeer a;
  Use({&a});
  host_.interval = 5;
  host_.fraction = 0.02;
  LogInWith(a);
  auto reported = [&]() -> std::optional<int> {
    tracker_.Tick();
    for (const std::string& d : Sent(a))
      if (auto r = tm::DecodeReportPercent(d)) return r->percent;
    return std::nullopt;
  };
  // The forced report right after login went out with the value as it stands.
  auto first = Expect(a, tm::kReportPercent);
  ASSERT_TRUE(first);
  EXPECT_EQ(tm::DecodeReportPercent(*first)->percent, 2);

  struct Step {
    double fraction;
    bool complete;
    std::optional<int> sent;
  } steps[] = {
      {0.05, false, std::nullopt}, {0.069, false, std::nullopt}, {0.07, false, 7},
      {0.11, false, std::nullopt}, {0.125, false, 12},           {0.999, false, 99},
      {1.0, true, 100},            {1.0, true, std::nullopt},    {1.0, true, std::nullopt},
  };
  for (const Step& s : steps) {
    host_.fraction = s.fraction;
    host_.complete = s.complete;
    EXPECT_EQ(reported(), s.sent) << s.fraction;
  }
  // A new login reports again, once.
  tracker_.OnDrop();
  ASSERT_TRUE(LoginAfterTickAt(a, now_ + zelt::kLoginRetryMaxMs));
  Deliver(a, Ack(7, 77));
  auto again = Expect(a, tm::kReportPercent);
  ASSERT_TRUE(again);
  EXPECT_EQ(tm::DecodeReportPercent(*again)->percent, 100);
  EXPECT_EQ(reported(), std::nullopt);
}

TEST_F(TrackerClientTest, HeartbeatPeerRequestAndLogout) {
  ScriptedUdpPeer a;
  Use({&a});
  EXPECT_FALSE(tracker_.RequestPeerInfo());
  EXPECT_FALSE(tracker_.SendToTracker("x", true));
  EXPECT_FALSE(tracker_.Logout());
  LogInWith(a);
  Drain(a);

  auto types_after = [&](std::uint32_t at, auto action) {
    now_ = at;
    action();
    return Drain(a);
  };
  using V = std::vector<std::uint32_t>;
  auto tick = [&] { tracker_.Tick(); };
  EXPECT_EQ(types_after(100001, tick), V{tm::kHeartbeat});  // first tick after login
  EXPECT_EQ(types_after(110000, tick), V{});
  EXPECT_EQ(types_after(115001, tick), V{});                 // not past 100001 + 15000
  EXPECT_EQ(types_after(115002, tick), V{tm::kHeartbeat});

  auto ask = [&] { tracker_.RequestPeerInfo(); };
  EXPECT_EQ(types_after(115003, ask), V{tm::kRequestPeerInfo});
  EXPECT_EQ(types_after(116003, ask), V{});
  EXPECT_EQ(types_after(116004, ask), V{tm::kRequestPeerInfo});

  EXPECT_TRUE(tracker_.SendToTracker(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kDownloadStats, 0, 7, 77)), false));
  EXPECT_EQ(Drain(a), V{tm::kDownloadStats});

  EXPECT_TRUE(tracker_.Logout());
  auto logout = Expect(a, tm::kLogout);
  ASSERT_TRUE(logout);
  EXPECT_EQ(tm::DecodeClientHeader(*logout)->uid, 7);
  EXPECT_FALSE(tracker_.Logout());
  EXPECT_FALSE(tracker_.SendToTracker("x", false));
  EXPECT_EQ(types_after(200000, tick), V{});
}

// The tick wraps every 49.7 days: heartbeats and requests for peers keep
// their pace across the wrap, whenever the login came (just before the
// wrap, past the half of the range, on the last tick before it), and a
// request days after the last one goes out at once.
TEST_F(TrackerClientTest, HeartbeatsAndPeerRequestsKeepTheirPaceAcrossTheTicksWrap) {
  ScriptedUdpPeer a;
  Use({&a});
  using V = std::vector<std::uint32_t>;
  auto types_after = [&](std::uint32_t at, auto action) {
    now_ = at;
    action();
    return Drain(a);
  };
  auto tick = [&] { tracker_.Tick(); };
  auto ask = [&] { tracker_.RequestPeerInfo(); };
  constexpr std::uint32_t kThirtyDaysMs = 30u * 24 * 3600 * 1000;
  for (std::uint32_t login_at : {0xFFFFFFFFu - 20000, 0x80000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(login_at);
    now_ = login_at;
    LogInWith(a);
    Drain(a);
    const std::uint32_t l = login_at;  // every sum below wraps like the tick
    EXPECT_EQ(types_after(l + 1, tick), V{tm::kHeartbeat});
    EXPECT_EQ(types_after(l + 15001, tick), V{});
    EXPECT_EQ(types_after(l + 15002, tick), V{tm::kHeartbeat});
    EXPECT_EQ(types_after(l + 30002, tick), V{});
    EXPECT_EQ(types_after(l + 30003, tick), V{tm::kHeartbeat});
    EXPECT_EQ(types_after(l + 45004, tick), V{tm::kHeartbeat});

    EXPECT_EQ(types_after(l + 45005, ask), V{tm::kRequestPeerInfo});
    EXPECT_EQ(types_after(l + 46005, ask), V{});
    EXPECT_EQ(types_after(l + 46006, ask), V{tm::kRequestPeerInfo});
    // Thirty days on (more than half the tick's range), nobody asked meanwhile.
    EXPECT_EQ(types_after(l + 46006 + kThirtyDaysMs, ask), V{tm::kRequestPeerInfo});
    EXPECT_TRUE(tracker_.Logout());
    Drain(a);
  }
}

TEST_F(TrackerClientTest, DropLogsInAgainOnANewSocket) {
  ScriptedUdpPeer a;
  Use({&a});
  LogInWith(a);
  const std::uint32_t dropped = now_;
  tracker_.OnDrop();
  EXPECT_FALSE(tracker_.logged_in());
  // Not at once: a second at least after the failure, then within a quarter.
  EXPECT_FALSE(LoginAfterTickAt(a, dropped + 999));
  now_ = dropped + 1250;
  tracker_.Tick();
  auto d = Expect(a, tm::kLogin);
  ASSERT_TRUE(d);
  // The uid and token as they stand go with the new login.
  EXPECT_EQ(tm::DecodeLogin(*d)->header.uid, 7);
  EXPECT_EQ(tm::DecodeLogin(*d)->header.token, 77u);
}

// A tracker that never answers is asked again, after the same growing waits;
// an acceptance ends the retries.
TEST_F(TrackerClientTest, UnansweredLoginIsSentAgainAfterTheWait) {
  ScriptedUdpPeer a;
  Use({&a});
  const std::uint32_t start = now_;
  tracker_.Login();
  ASSERT_TRUE(Expect(a, tm::kLogin));
  EXPECT_FALSE(LoginAfterTickAt(a, start + 999));
  EXPECT_TRUE(LoginAfterTickAt(a, start + 1250));
  const std::uint32_t second = now_;
  EXPECT_FALSE(LoginAfterTickAt(a, second + 1499));  // the step is now 2 s
  EXPECT_TRUE(LoginAfterTickAt(a, second + 2500));
  Deliver(a, Ack(7, 77));
  ASSERT_TRUE(tracker_.logged_in());
  EXPECT_FALSE(LoginAfterTickAt(a, now_ + 10 * zelt::kLoginRetryMaxMs));
}

// The core against a tracker that refuses every Login, for two minutes of
// ticks: Logins come further and further apart, never within a second.
TEST_F(TrackerClientTest, AnAlwaysRefusingTrackerIsNotFlooded) {
  ScriptedUdpPeer a;
  Use({&a});
  const std::uint32_t start = now_;
  std::vector<std::uint32_t> logins;
  tracker_.Login();
  for (now_ = start; now_ - start <= 120000; now_ += 50) {
    tracker_.Tick();
    for (int turn = 0; turn < 3; ++turn) {
      poller_.Poll();
      while (auto d = a.Receive()) {
        auto h = tm::DecodeHeader(*d);
        if (!h || h->type != tm::kLogin) continue;
        logins.push_back(now_ - start);
        a.Send(Refuse(), TrackerAddress());
      }
    }
  }
  // At 0, then after waits of 1-1.25, 1.5-2.5, 3-5, 6-10, 12-20, 24-40 and
  // 45-60 s: seven or eight Logins in two minutes, four in the first 10 s.
  ASSERT_GE(logins.size(), 7u);
  EXPECT_LE(logins.size(), 8u);
  std::size_t first_ten = 0;
  for (std::uint32_t t : logins) first_ten += t < 10000 ? 1 : 0;
  EXPECT_EQ(first_ten, 4u);
  for (std::size_t i = 1; i < logins.size(); ++i) EXPECT_GE(logins[i] - logins[i - 1], 1000u) << i;
  EXPECT_FALSE(tracker_.logged_in());
}

// Lists of peers the tracker sends unasked are dropped: each request of ours
// takes one answer. Hole punches are taken four at once, then one a second.
TEST_F(TrackerClientTest, UnaskedPeersAreDroppedAndHolePunchesPaced) {
  ScriptedUdpPeer a;
  Use({&a});
  LogInWith(a);
  auto record = [](std::int32_t uid) {
    return tm::PeerRecord{uid, 0x7F000100u + static_cast<std::uint32_t>(uid), 7000, 0x7F000100u + static_cast<std::uint32_t>(uid), 8000};
  };
  for (int i = 0; i < 10; ++i) Deliver(a, Peers(1, {record(10 + i)}));
  EXPECT_TRUE(host_.added.empty());

  AskForPeers();
  for (int i = 0; i < 10; ++i) Deliver(a, Peers(1, {record(20 + i)}));
  ASSERT_EQ(host_.added.size(), 1u);
  EXPECT_EQ(host_.added[0].record, record(20));
  AskForPeers();
  AskForPeers();  // two requests, one answer still
  Deliver(a, Peers(1, {record(30)}));
  Deliver(a, Peers(1, {record(31)}));
  ASSERT_EQ(host_.added.size(), 2u);
  EXPECT_EQ(host_.added[1].record, record(30));

  host_.added.clear();
  for (int i = 0; i < 10; ++i) Deliver(a, Punch(record(40 + i)));
  EXPECT_EQ(host_.added.size(), 4u);
  now_ += zelt::kHolepunchIntervalMs;
  for (int i = 0; i < 10; ++i) Deliver(a, Punch(record(50 + i)));
  EXPECT_EQ(host_.added.size(), 5u);
  for (const AddedPeer& p : host_.added) EXPECT_TRUE(p.holepunch);

  // A new login owes no answer.
  tracker_.OnDrop();
  ASSERT_TRUE(LoginAfterTickAt(a, now_ + zelt::kLoginRetryMaxMs));
  Deliver(a, Ack(7, 77));
  ASSERT_TRUE(tracker_.logged_in());
  host_.added.clear();
  Deliver(a, Peers(1, {record(60)}));
  EXPECT_TRUE(host_.added.empty());
}

// A tracker that writes our uid and token (7, 77) in its headers has shown
// that it saw our login: from then on, lists and hole punches without them
// are forgeries, dropped before they can use up the answer to our request.
// A tracker that writes 0 there, as ours may, is taken as before.
TEST_F(TrackerClientTest, OnceTheTrackerNamesOurLoginEveryListMust) {
  ScriptedUdpPeer a;
  Use({&a});
  LogInWith(a);
  const tm::PeerRecord p1{21, 0x7F000021, 5021, 0x7F000021, 6021};
  const tm::PeerRecord p2{22, 0x7F000022, 5022, 0x7F000022, 6022};
  const tm::PeerRecord p3{23, 0x7F000023, 5023, 0x7F000023, 6023};
  AskForPeers();
  Deliver(a, Peers(1, {p1}));  // a tracker that writes nothing of ours
  ASSERT_EQ(host_.added.size(), 1u);

  AskForPeers();
  Deliver(a, Peers(1, {p2}, 7, 77));  // it names our login
  ASSERT_EQ(host_.added.size(), 2u);
  EXPECT_EQ(host_.added[1].record, p2);

  AskForPeers();
  Deliver(a, Peers(1, {p3}));          // without: dropped
  Deliver(a, Peers(1, {p3}, 7, 78));   // a wrong token
  Deliver(a, Peers(1, {p3}, 8, 77));   // a wrong uid
  Deliver(a, Punch(p3));
  Deliver(a, Punch(p3, 7, 1));
  EXPECT_EQ(host_.added.size(), 2u);
  Deliver(a, Peers(1, {p3}, 7, 77));   // the answer was kept for the real one
  ASSERT_EQ(host_.added.size(), 3u);
  EXPECT_EQ(host_.added[2].record, p3);
  Deliver(a, Punch(p1, 7, 77));
  ASSERT_EQ(host_.added.size(), 4u);
  EXPECT_TRUE(host_.added[3].holepunch);

  // A new login starts without the proof: a tracker may be another one.
  tracker_.OnDrop();
  ASSERT_TRUE(LoginAfterTickAt(a, now_ + zelt::kLoginRetryMaxMs));
  Deliver(a, Ack(9, 99));
  ASSERT_TRUE(tracker_.logged_in());
  AskForPeers();
  Deliver(a, Peers(1, {p1}));
  EXPECT_EQ(host_.added.size(), 5u);
}

// Told its own address, the client binds its socket there, not to all.
TEST_F(TrackerClientTest, TheSocketBindsTheAddressTheHostNames) {
  ScriptedUdpPeer a;
  Use({&a});
  host_.bind_ip = pn::kLoopbackIpv4;
  LogInWith(a);
  const std::uint16_t port = tracker_.udp_port();
  pn::Socket same, other;
  ASSERT_TRUE(same.OpenUdp());
  ASSERT_TRUE(other.OpenUdp());
  EXPECT_FALSE(same.Bind(Address{pn::kLoopbackIpv4, port}));  // ours
  EXPECT_TRUE(other.Bind(Address{0x7F000002, port}));           // free: 0.0.0.0 would hold it
}

TEST(TrackerPortSearch, StepsOf37WrapWithinTheRange) {
  struct Case {
    std::uint16_t from, next;
  } cases[] = {{1025, 1062}, {20000, 20037}, {49112, 49149}, {49113, 1025}, {49149, 1061}};
  for (const Case& c : cases) EXPECT_EQ(zelt::NextPortCandidate(c.from), c.next) << c.from;
  EXPECT_EQ(zelt::FirstPortCandidate(0, 0), 1025);
  EXPECT_EQ(zelt::FirstPortCandidate(48125, 1), 1025);
  EXPECT_EQ(zelt::FirstPortCandidate(100, 3), 1325);
  // The whole walk visits every port of the range once before it returns.
  std::vector<bool> seen(49150, false);
  std::uint16_t p = 1025;
  for (std::uint32_t i = 0; i < zelt::kPortSpan; ++i) {
    ASSERT_GE(p, 1025);
    ASSERT_LE(p, 49149);
    ASSERT_FALSE(seen[p]) << p;
    seen[p] = true;
    p = zelt::NextPortCandidate(p);
  }
  EXPECT_EQ(p, 1025);
}

// A taken port sends the search 37 further, across the wrap too.
TEST(TrackerPortSearch, ATakenPortIsSkipped) {
  for (std::uint16_t wanted : {std::uint16_t{23456}, std::uint16_t{49140}}) {
    pn::Socket taken;
    ASSERT_TRUE(taken.OpenUdp());
    if (!taken.Bind(Address{pn::kAnyIpv4, wanted})) GTEST_SKIP() << "port " << wanted << " in use";
    const std::uint16_t next = zelt::NextPortCandidate(wanted);
    {
      pn::Socket probe;
      probe.OpenUdp();
      if (!probe.Bind(Address{pn::kAnyIpv4, next})) GTEST_SKIP() << "port " << next << " in use";
    }
    zelt::basicnet::NetPoller poller;
    FakeHost host;
    ScriptedUdpPeer a;
    host.list = {{a.IpText()}, {a.address().port}};
    // Draws whose product lands on the taken port.
    std::vector<std::uint32_t> draws{static_cast<std::uint32_t>(wanted - 1025), 1};
    std::size_t i = 0;
    Tracker tracker(poller, host, [&] { return draws[i++ % 2]; });
    tracker.Login();
    EXPECT_EQ(tracker.udp_port(), next) << wanted;
    EXPECT_EQ(host.udp_port, next);
  }
}

TEST(PeerInbox, KeepsConnectableRecordsWithinItsBound) {
  zelt::PeerInbox inbox(3);
  const tm::PeerRecord bad[] = {
      {1, 0x7F000001, 1, 0x00000000, 80}, {1, 0x7F000001, 1, 0xFFFFFFFF, 80},
      {1, 0x7F000001, 1, 0xE0000001, 80}, {1, 0x7F000001, 1, 0x7F000001, 0},
  };
  for (const tm::PeerRecord& r : bad) EXPECT_FALSE(inbox.Add(r, false));
  EXPECT_EQ(inbox.size(), 0u);
  for (int uid = 1; uid <= 5; ++uid) EXPECT_TRUE(inbox.Add({uid, 0x7F000001, 1, 0x7F000001, 80}, uid == 5));
  EXPECT_EQ(inbox.size(), 3u);
  // The oldest gave way.
  EXPECT_EQ(inbox.Take()->record.uid, 3);
  EXPECT_EQ(inbox.Take()->record.uid, 4);
  auto last = inbox.Take();
  EXPECT_EQ(last->record.uid, 5);
  EXPECT_TRUE(last->holepunch);
  EXPECT_FALSE(inbox.Take());
}

}  // namespace
