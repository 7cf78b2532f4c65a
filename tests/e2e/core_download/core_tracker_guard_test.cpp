// The real downloader core against a tracker of the test's own: a UDP socket
// on loopback that the test reads and answers by hand. A tracker that always
// refuses is asked at a growing interval, not flooded; lists of peers the
// core did not ask for, or that come from another port, lead to no
// connection; with -LocalIp the core's sockets bind that address only.
// Then the core behind a relay to the real kestra-tracker, where the relay
// plays a forger who can write from the tracker's address: once the tracker
// has named the core's login in a list, forged lists and hole punches lead
// nowhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"

namespace kestra::e2e {
namespace {

using namespace kestra::test;  // NOLINT: the shared fixtures of the core

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;

std::optional<std::uint32_t> TypeOf(const std::string& d) {
  auto h = tm::DecodeHeader(d);
  if (!h) return std::nullopt;
  return h->type;
}

std::string Ack(std::int32_t uid, std::uint32_t token) {
  tm::LoginAck a;
  a.header = tm::MakeHeader(tm::kLoginAck, 0, 0, 0);
  a.uid = uid;
  a.token = token;
  return tm::EncodeLoginAck(a);
}

// header_uid, header_token: what the tracker writes in the header.
std::string OnePeer(std::int32_t uid, std::uint16_t tcp_port, std::int32_t header_uid = 0,
                    std::uint32_t header_token = 0) {
  tm::NewPeers m;
  m.header = tm::MakeHeader(tm::kNewPeers, 0, header_uid, header_token);
  m.count = 1;
  m.records[0] = tm::PeerRecord{uid, pn::kLoopbackIpv4, 7000, pn::kLoopbackIpv4, tcp_port};
  return tm::EncodeNewPeers(m);
}

// A task served by nginx whose tracker is the test's socket, and the core
// downloading it slowly (so that it still wants peers), told its address.
class CoreWithScriptedTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoggedNginx>(www_.path());
    const TaskFiles task = MakeFiles({{"data/a.pak", 8 * 1024 * 1024}}, 23);
    std::string why;
    ASSERT_TRUE(PublishTask(task, www_.path(), 262144, {server_->Url("/task") + "<1>"}, why,
                            {"127.0.0.1:" + std::to_string(tracker_.address().port)}))
        << why;
    ASSERT_TRUE(core_.Start({"-Dir", work_ / "dl", "-HttpUrl", server_->Url("/task"), "-Torrent", "task.torrent",
                             "-DownloadLimit", "100000", "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"}));
  }
  void TearDown() override {
    core_.Send("quit");
    core_.Wait(60000);
  }

  // The core's next datagram of the type within timeout_ms (others dropped).
  std::optional<std::string> Next(std::uint32_t type, pn::Address* from, int timeout_ms = 60000) {
    const std::uint64_t end = platform::clock::SteadyMs() + static_cast<std::uint64_t>(timeout_ms);
    while (platform::clock::SteadyMs() < end) {
      auto d = tracker_.ReceiveWithin(50, from);
      if (d && TypeOf(*d) == type) return d;
    }
    return std::nullopt;
  }

  // Listeners on 127.0.0.1 standing in for peers.
  void OpenListeners(int n) {
    for (int i = 0; i < n; ++i) {
      listeners_.push_back(pn::ListenTcp(pn::Address{pn::kLoopbackIpv4, 0}));
      ASSERT_TRUE(listeners_.back().IsOpen());
      ASSERT_TRUE(listeners_.back().SetNonBlocking(true));
      ports_.push_back(listeners_.back().LocalAddress()->port);
    }
  }
  // Accepts what comes to the listeners for ms (requests of the core
  // meanwhile are read and dropped); the listeners contacted so far.
  const std::set<int>& AcceptFor(int ms) {
    const std::uint64_t end = platform::clock::SteadyMs() + static_cast<std::uint64_t>(ms);
    while (platform::clock::SteadyMs() < end) {
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        pn::Socket s = listeners_[i].Accept();
        if (!s.IsOpen()) continue;
        contacted_.insert(static_cast<int>(i));
        accepted_.push_back(std::move(s));
      }
      tracker_.ReceiveWithin(20);
    }
    return contacted_;
  }

  UdpTestPeer tracker_;
  std::vector<pn::Socket> listeners_, accepted_;
  std::vector<std::uint16_t> ports_;
  std::set<int> contacted_;
  TempDir work_, www_;
  std::unique_ptr<LoggedNginx> server_;
  Core core_{work_.path()};
};

// Every Login answered with LoginRefuse for 20 s from the first: the core
// comes back after 1, 2, 4, 8 s ... (within a quarter), not at once.
TEST_F(CoreWithScriptedTracker, AnAlwaysRefusingTrackerIsAskedAtAGrowingInterval) {
  pn::Address from;
  ASSERT_TRUE(Next(tm::kLogin, &from));
  const std::string refuse = tm::EncodeHeaderOnly(tm::MakeHeader(tm::kLoginRefuse, 0, 0, 0));
  tracker_.Send(refuse, from);
  const std::uint64_t first = platform::clock::SteadyMs();
  std::uint64_t in_first_ten = 1, in_next_ten = 0;
  while (platform::clock::SteadyMs() - first < 20000) {
    auto d = tracker_.ReceiveWithin(50, &from);
    if (!d || TypeOf(*d) != tm::kLogin) continue;
    tracker_.Send(refuse, from);
    ++(platform::clock::SteadyMs() - first < 10000 ? in_first_ten : in_next_ten);
  }
  std::printf("Logins in the first 10 s: %llu, in the next 10 s: %llu (%.2f per second)\n",
              static_cast<unsigned long long>(in_first_ten), static_cast<unsigned long long>(in_next_ten),
              static_cast<double>(in_next_ten) / 10.0);
  // At 0, then after waits of 1-1.25, 1.5-2.5, 3-5, 6-10 and 12-20 s: four
  // in the first 10 s, the fifth between 11.5 and 18.75 s, the sixth after
  // 23.5 s.
  EXPECT_LE(in_first_ten, 4u);
  EXPECT_GE(in_first_ten, 2u);
  EXPECT_LE(in_next_ten, 2u);
}

// Logged in, the core asks for peers; a list from another port names one of
// the test's listeners, then the tracker's own port sends nine lists at once,
// each naming another listener. Only as many lists as the core asked for are
// followed: it connects to one listener, not nine, and never to the first.
TEST_F(CoreWithScriptedTracker, PeersAreFollowedOnlyFromTheTrackerAndOnlyAsAsked) {
  constexpr int kListeners = 10;
  OpenListeners(kListeners);
  pn::Address core_udp;
  ASSERT_TRUE(Next(tm::kLogin, &core_udp));
  tracker_.Send(Ack(7, 77), core_udp);
  ASSERT_TRUE(Next(tm::kRequestPeerInfo, &core_udp));
  std::size_t requests = 1;

  UdpTestPeer stranger;
  stranger.Send(OnePeer(100, ports_[0]), core_udp);
  for (int i = 1; i < kListeners; ++i) tracker_.Send(OnePeer(100 + i, ports_[i]), core_udp);
  // Requests that went out meanwhile are owed an answer too.
  while (auto d = tracker_.Receive()) requests += TypeOf(*d) == tm::kRequestPeerInfo ? 1 : 0;

  // The core's later requests come after the lists: nothing is owed them.
  const std::set<int>& contacted = AcceptFor(4000);
  std::printf("lists sent 1 + %d, requests owed %zu, listeners contacted %zu\n", kListeners - 1, requests,
              contacted.size());
  EXPECT_EQ(contacted.count(0), 0u) << "followed a list from another port";
  EXPECT_GE(contacted.size(), 1u) << "the answer to our request was not followed";
  EXPECT_LE(contacted.size(), requests);
}

// A tracker that writes our uid and token in its headers: once it has, lists
// from its address without them are forgeries. Such a burst after a request
// leads nowhere and leaves the answer to the tracker's own list.
TEST_F(CoreWithScriptedTracker, OnceTheTrackerNamesOurLoginForgedListsLeadNowhere) {
  constexpr int kListeners = 10;
  OpenListeners(kListeners);
  pn::Address core_udp;
  ASSERT_TRUE(Next(tm::kLogin, &core_udp));
  tracker_.Send(Ack(7, 77), core_udp);
  ASSERT_TRUE(Next(tm::kRequestPeerInfo, &core_udp));
  tracker_.Send(OnePeer(101, ports_[1], 7, 77), core_udp);
  ASSERT_TRUE(Next(tm::kRequestPeerInfo, &core_udp));  // connected to it, the core asks again
  for (int i = 2; i < kListeners; ++i) tracker_.Send(OnePeer(100 + i, ports_[i]), core_udp);
  tracker_.Send(OnePeer(100, ports_[0], 7, 77), core_udp);
  const std::set<int>& contacted = AcceptFor(4000);
  EXPECT_EQ(contacted, (std::set<int>{0, 1}));
}

// The core's sockets, as the kernel lists them: the local address ("IP:PORT"
// in hex) of each listening TCP socket and each UDP socket of the process.
struct BoundSockets {
  std::vector<std::string> tcp_listening, udp;
};

BoundSockets SocketsOf(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  auto rows = [&](const char* table, bool listening_only) {
    std::vector<std::string> out;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      if (listening_only && state != "0A") continue;
      out.push_back(local);
    }
    return out;
  };
  return {rows("/proc/net/tcp", true), rows("/proc/net/udp", false)};
}

// With -LocalIp 127.0.0.1 the peer listener and the tracker socket bind that
// address: the listener answers on 127.0.0.1 and refuses 127.0.0.2.
TEST_F(CoreWithScriptedTracker, LocalIpBindsThePeerListenerAndTheTrackerSocket) {
  pn::Address from;
  auto login = Next(tm::kLogin, &from);
  ASSERT_TRUE(login);
  auto decoded = tm::DecodeLogin(*login);
  ASSERT_TRUE(decoded);
  const std::uint16_t listen_port = decoded->tcp_port;
  ASSERT_NE(listen_port, 0);

  const BoundSockets bound = SocketsOf(core_.pid());
  ASSERT_FALSE(bound.tcp_listening.empty());
  ASSERT_FALSE(bound.udp.empty());
  for (const std::string& a : bound.tcp_listening) EXPECT_EQ(a.substr(0, 8), "0100007F") << "tcp " << a;
  for (const std::string& a : bound.udp) EXPECT_EQ(a.substr(0, 8), "0100007F") << "udp " << a;

  EXPECT_TRUE(pn::ConnectTcp(pn::Address{pn::kLoopbackIpv4, listen_port}, 5000).IsOpen());
  EXPECT_FALSE(pn::ConnectTcp(pn::Address{0x7F000002, listen_port}, 5000).IsOpen());
}

// A UDP relay on loopback between the core and kestra-tracker, pumped by the
// test: the core's tracker address is the relay's front socket, so what the
// relay sends from there comes, for the core, from its tracker.
class TrackerRelay {
 public:
  explicit TrackerRelay(std::uint16_t tracker_port) : tracker_{pn::kLoopbackIpv4, tracker_port} {}
  std::uint16_t port() const { return front_.address().port; }
  const pn::Address& core() const { return core_; }

  // One datagram passed on within timeout_ms, if any: from the core to the
  // tracker, or from the tracker to the core unless hold_answers (then it is
  // returned without being passed on). *to_core tells the direction.
  std::optional<std::string> Pump(int timeout_ms, bool* to_core, bool hold_answers = false) {
    const std::uint64_t end = platform::clock::SteadyMs() + static_cast<std::uint64_t>(timeout_ms);
    do {
      pn::Address from;
      if (auto d = front_.ReceiveWithin(5, &from)) {
        core_ = from;
        back_.Send(*d, tracker_);
        *to_core = false;
        return d;
      }
      if (auto d = back_.ReceiveWithin(5)) {
        if (!hold_answers) front_.Send(*d, core_);
        *to_core = true;
        return d;
      }
    } while (platform::clock::SteadyMs() < end);
    return std::nullopt;
  }
  // Passes datagrams on until one of the type goes in the direction asked;
  // with hold, that one (towards the core) is kept back and returned.
  std::optional<std::string> PumpUntil(std::uint32_t type, bool to_core, bool hold = false, int timeout_ms = 60000) {
    const std::uint64_t end = platform::clock::SteadyMs() + static_cast<std::uint64_t>(timeout_ms);
    while (platform::clock::SteadyMs() < end) {
      bool towards_core = false;
      auto d = Pump(50, &towards_core, hold);
      if (!d) continue;
      if (towards_core == to_core && TypeOf(*d) == type) return d;
      if (hold && towards_core) front_.Send(*d, core_);
    }
    return std::nullopt;
  }
  // The forger: a datagram to the core from the tracker's address.
  void SendToCore(std::string_view d) { front_.Send(d, core_); }

 private:
  pn::Address tracker_;
  pn::Address core_;
  UdpTestPeer front_, back_;
};

std::string PunchFrom(std::int32_t uid, std::uint16_t tcp_port, std::int32_t header_uid, std::uint32_t header_token) {
  tm::Holepunch m;
  m.header = tm::MakeHeader(tm::kHolepunch, 0, header_uid, header_token);
  m.from = tm::PeerRecord{uid, pn::kLoopbackIpv4, 7000, pn::kLoopbackIpv4, tcp_port};
  return tm::EncodeHolepunch(m);
}

// The core alone in its swarm behind the relay. kestra-tracker answers each
// request with an empty list that names the core's login. Then, after one of
// the core's requests and before the tracker's answer (held back), the forger
// sends lists and a hole punch, each naming one of the test's listeners:
// without the login, with the uid but another token, and the login from
// another port. None is followed; a list from the tracker's address that
// names the login is (the forger cannot write one, the tracker can).
TEST(CoreBehindARelayToTheTracker, ForgedListsAndHolePunchesLeadNowhere) {
  TrackerChild tracker(KESTRA_BIN_DIR);
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  TrackerRelay relay(static_cast<std::uint16_t>(std::stoi(tracker.port())));
  TempDir work, www;
  LoggedNginx server(www.path());
  const TaskFiles task = MakeFiles({{"data/a.pak", 8 * 1024 * 1024}}, 29);
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), 262144, {server.Url("/task") + "<1>"}, why,
                          {"127.0.0.1:" + std::to_string(relay.port())}))
      << why;
  Core core(work.path());
  ASSERT_TRUE(core.Start({"-Dir", work / "dl", "-HttpUrl", server.Url("/task"), "-Torrent", "task.torrent",
                          "-DownloadLimit", "100000", "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"}));

  auto ack_datagram = relay.PumpUntil(tm::kLoginAck, true);
  ASSERT_TRUE(ack_datagram) << tracker.Output();
  auto ack = tm::DecodeLoginAck(*ack_datagram);
  ASSERT_TRUE(ack && ack->result == 0);
  // The tracker's first answer names the core's login.
  auto first = relay.PumpUntil(tm::kNewPeers, true);
  ASSERT_TRUE(first) << tracker.Output();
  auto first_header = tm::DecodeHeader(*first);
  EXPECT_EQ(first_header->uid, ack->uid);
  EXPECT_EQ(first_header->token, ack->token);

  struct Forgery {
    const char* name;
    bool from_tracker_address;
    bool holepunch;
    std::int32_t uid;
    std::uint32_t token;
    bool followed;
  } const forgeries[] = {
      // Hole punches first: the core connects to one peer at a time, hole
      // punches before lists.
      {"hole punch without the login", true, true, 0, 0, false},
      {"hole punch with the login from another port", false, true, ack->uid, ack->token, false},
      {"list without the login", true, false, 0, 0, false},
      {"list with the uid and another token", true, false, ack->uid, ack->token ^ 1u, false},
      {"list with the login from another port", false, false, ack->uid, ack->token, false},
      {"list with the login from the tracker's address", true, false, ack->uid, ack->token, true},
  };
  std::vector<pn::Socket> listeners, accepted;
  for (std::size_t i = 0; i < std::size(forgeries); ++i) {
    listeners.push_back(pn::ListenTcp(pn::Address{pn::kLoopbackIpv4, 0}));
    ASSERT_TRUE(listeners.back().IsOpen());
    ASSERT_TRUE(listeners.back().SetNonBlocking(true));
  }
  // A request is on its way; the tracker's answer to it waits in the relay.
  auto held = relay.PumpUntil(tm::kNewPeers, true, /*hold=*/true);
  ASSERT_TRUE(held) << tracker.Output();
  UdpTestPeer stranger;
  for (std::size_t i = 0; i < std::size(forgeries); ++i) {
    const Forgery& f = forgeries[i];
    const std::uint16_t port = listeners[i].LocalAddress()->port;
    const std::int32_t peer_uid = 1000 + static_cast<std::int32_t>(i);
    const std::string d =
        f.holepunch ? PunchFrom(peer_uid, port, f.uid, f.token) : OnePeer(peer_uid, port, f.uid, f.token);
    if (f.from_tracker_address)
      relay.SendToCore(d);
    else
      stranger.Send(d, relay.core());
  }
  relay.SendToCore(*held);

  std::set<std::size_t> contacted;
  const std::uint64_t end = platform::clock::SteadyMs() + 4000;
  while (platform::clock::SteadyMs() < end) {
    bool to_core = false;
    relay.Pump(20, &to_core);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      pn::Socket s = listeners[i].Accept();
      if (!s.IsOpen()) continue;
      contacted.insert(i);
      accepted.push_back(std::move(s));
    }
  }
  for (std::size_t i = 0; i < std::size(forgeries); ++i)
    EXPECT_EQ(contacted.count(i), forgeries[i].followed ? 1u : 0u) << forgeries[i].name;
  core.Send("quit");
  core.Wait(60000);
}

}  // namespace
}  // namespace kestra::e2e
