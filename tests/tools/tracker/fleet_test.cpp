// Three kestra-tracker processes on one UDP port of 127.0.0.1 (--reuse-port)
// sharing one Redis, as a fleet behind one address runs: the kernel spreads
// the clients between them by source port (each instance's lines and its
// own counters tell which). A member is honoured by every instance, also
// after the one it logged in at was killed; another member's
// uid and token, a wrong token and a uid nobody has are refused by every
// instance; a flood of Logins from one address gets the per-address share
// across the fleet and refusals paced by each instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tests/support/metrics_scrape.h"
#include "tests/support/redis_server.h"
#include "tests/support/tracker_fleet.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"

namespace {

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;
using kestra::test::DatagramLine;
using kestra::test::DatagramLines;
using kestra::test::MetricSample;
using kestra::test::RedisServer;
using kestra::test::TrackerFleet;
using kestra::test::UdpTestPeer;
using kestra::test::WaitUntil;

constexpr std::size_t kInstances = 3;
// Enough source ports that every instance gets some of them (each port
// misses a given instance with odds 2/3: 48 ports miss it with odds 1e-8).
constexpr int kMembers = 48;
constexpr std::uint32_t kSecondLoopback = pn::kLoopbackIpv4 + 1;  // 127.0.0.2
constexpr std::uint32_t kThirdLoopback = pn::kLoopbackIpv4 + 2;   // 127.0.0.3
constexpr int kAnswerWaitMs = 5000;

std::string LoginDatagram(std::uint8_t swarm) {
  tm::Login m;
  m.header = tm::MakeHeader(tm::kLogin, 0, -1, 0);
  m.digest.fill(swarm);
  m.tcp_ip = pn::kLoopbackIpv4;
  m.tcp_port = 30000;
  m.listen_port = 30000;
  return tm::EncodeLogin(m);
}

std::string Percent(std::int32_t uid, std::uint32_t token, std::uint8_t percent) {
  tm::ReportPercent m;
  m.header = tm::MakeHeader(tm::kReportPercent, 1, uid, token);
  m.percent = percent;
  return tm::EncodeReportPercent(m);
}

std::string Header(std::uint32_t type, std::int32_t uid, std::uint32_t token) {
  return tm::EncodeHeaderOnly(tm::MakeHeader(type, 1, uid, token));
}

// A client of the fleet: one socket, so one instance while it lives.
struct Client {
  explicit Client(const pn::Address& fleet, std::uint32_t ip = pn::kLoopbackIpv4) : peer(ip), fleet(fleet) {}

  bool Login(std::uint8_t swarm = 1) {
    peer.Send(LoginDatagram(swarm), fleet);
    pn::Address from;
    const auto d = peer.ReceiveWithin(kAnswerWaitMs, &from);
    if (!d || from != fleet) return false;
    const auto ack = tm::DecodeLoginAck(*d);
    if (!ack || ack->result != 0) return false;
    uid = ack->uid;
    token = ack->token;
    return true;
  }
  // The peers the fleet names in answer to RequestPeerInfo; nothing when no
  // NewPeers came, or one not addressed to this member.
  std::optional<std::vector<std::int32_t>> Peers() {
    peer.Send(Header(tm::kRequestPeerInfo, uid, token), fleet);
    pn::Address from;
    const auto d = peer.ReceiveWithin(kAnswerWaitMs, &from);
    if (!d || from != fleet) return std::nullopt;
    const auto np = tm::DecodeNewPeers(*d);
    if (!np || np->header.uid != uid || np->header.token != token) return std::nullopt;
    std::vector<std::int32_t> uids;
    for (std::size_t i = 0; i < np->used(); ++i) uids.push_back(np->records[i].uid);
    return uids;
  }
  std::string source() const { return peer.address().ToString(); }

  UdpTestPeer peer;
  pn::Address fleet;
  std::int32_t uid = -1;
  std::uint32_t token = 0;
};

pn::Address FleetAddress(const TrackerFleet& fleet) { return {pn::kLoopbackIpv4, fleet.PortNumber()}; }

// The instance that printed a line for the source's datagrams, when exactly
// one did.
std::optional<std::size_t> OnlyReceiver(const TrackerFleet& fleet, const std::string& source) {
  const auto found = fleet.Receivers(source);
  if (found.size() != 1) return std::nullopt;
  return found[0];
}

// The lines of an instance for datagrams from the source.
std::vector<DatagramLine> LinesFrom(const TrackerFleet& fleet, std::size_t i, const std::string& source) {
  std::vector<DatagramLine> lines;
  for (const DatagramLine& l : DatagramLines(fleet.instance(i).Output())) {
    if (l.source == source) lines.push_back(l);
  }
  return lines;
}

// Logs the clients in; each is placed at the instance that answered it.
std::vector<std::vector<Client*>> LogInAll(TrackerFleet& fleet, std::vector<std::unique_ptr<Client>>& clients,
                                           int count) {
  std::vector<std::vector<Client*>> by_instance(fleet.size());
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(FleetAddress(fleet)));
    Client& c = *clients.back();
    EXPECT_TRUE(c.Login()) << "member " << i << "\n" << fleet.Outputs();
    std::optional<std::size_t> at;
    WaitUntil([&] { return (at = OnlyReceiver(fleet, c.source())).has_value(); }, kAnswerWaitMs);
    EXPECT_TRUE(at.has_value()) << c.source() << "\n" << fleet.Outputs();
    if (at) by_instance[*at].push_back(&c);
  }
  return by_instance;
}

TEST(TrackerFleet, EveryInstanceHonoursEveryMemberAlsoAfterOneIsKilled) {
  RedisServer redis;
  TrackerFleet fleet(KESTRA_BIN_DIR, kInstances, {"--store", redis.Url(), "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(fleet.up()) << fleet.Outputs();
  std::vector<std::unique_ptr<Client>> clients;
  const auto by_instance = LogInAll(fleet, clients, kMembers);
  std::set<std::int32_t> uids;
  for (const auto& c : clients) uids.insert(c->uid);
  EXPECT_EQ(uids.size(), clients.size()) << "one uid per member across the fleet";
  // Each instance got some of the Logins and answered them, as its own
  // counters tell.
  for (std::size_t i = 0; i < kInstances; ++i) {
    EXPECT_FALSE(by_instance[i].empty()) << "instance " << i;
    const auto port = fleet.MetricsPort(i);
    ASSERT_TRUE(port) << fleet.Outputs();
    const auto scrape = kestra::test::ScrapeMetrics(*port);
    ASSERT_TRUE(scrape) << "instance " << i;
    EXPECT_EQ(MetricSample(*scrape, "kestra_tracker_datagrams_received_total{type=\"Login\"}"),
              std::optional<std::uint64_t>(by_instance[i].size()))
        << "instance " << i;
    EXPECT_EQ(MetricSample(*scrape, "kestra_tracker_answers_sent_total{type=\"LoginAck\"}"),
              std::optional<std::uint64_t>(by_instance[i].size()))
        << "instance " << i;
    // The members gauge counts the whole fleet's, from the shared store, a
    // tick later.
    EXPECT_TRUE(WaitUntil([&] {
      const auto again = kestra::test::ScrapeMetrics(*port);
      return again && MetricSample(*again, "kestra_tracker_members") == std::optional<std::uint64_t>(clients.size());
    }, kAnswerWaitMs))
        << "instance " << i;
  }

  // Every member learns of the others, whoever logged it in.
  for (const auto& c : clients) {
    const auto peers = c->Peers();
    ASSERT_TRUE(peers) << c->source();
    EXPECT_EQ(peers->size(), 16u);
    EXPECT_EQ(std::count(peers->begin(), peers->end(), c->uid), 0);
  }

  // The instance with the most members goes; their datagrams now reach the
  // others, which know them by the uid and token the dead one gave.
  const std::size_t victim = static_cast<std::size_t>(
      std::max_element(by_instance.begin(), by_instance.end(),
                       [](const auto& a, const auto& b) { return a.size() < b.size(); }) -
      by_instance.begin());
  ASSERT_TRUE(fleet.Kill(victim));
  for (Client* c : by_instance[victim]) {
    const auto peers = c->Peers();
    ASSERT_TRUE(peers) << c->source() << "\n" << fleet.Outputs();
    EXPECT_EQ(peers->size(), 16u);
    c->peer.Send(Header(tm::kHeartbeat, c->uid, c->token), c->fleet);
    c->peer.Send(Percent(c->uid, c->token, 50), c->fleet);
    // Its three datagrams are printed by one living instance.
    std::optional<std::size_t> now_at;
    WaitUntil([&] {
      for (std::size_t i = 0; i < kInstances; ++i) {
        if (i != victim && LinesFrom(fleet, i, c->source()).size() >= 3) now_at = i;
      }
      return now_at.has_value();
    }, kestra::test::kDefaultWaitMs, 20);
    std::vector<std::string> seen;
    for (const DatagramLine& l : LinesFrom(fleet, *now_at, c->source())) {
      EXPECT_EQ(l.uid, c->uid) << l.type;
      EXPECT_FALSE(l.dropped) << l.type << " from " << c->source();
      seen.push_back(l.type);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"RequestPeerInfo", "Heartbeat", "ReportPercent"}));
  }
  // Members of the living instances are served as before.
  for (std::size_t i = 0; i < kInstances; ++i) {
    if (i == victim) continue;
    for (Client* c : by_instance[i]) EXPECT_TRUE(c->Peers()) << c->source();
  }
}

// Datagrams in another member's name, with a wrong token, or for a uid nobody
// has, sent from many ports so that every instance gets some: each instance
// drops them, and the member they name is still served.
TEST(TrackerFleet, ForgedMembersAreRefusedByEveryInstance) {
  RedisServer redis;
  TrackerFleet fleet(KESTRA_BIN_DIR, kInstances, {"--store", redis.Url()});
  ASSERT_TRUE(fleet.up()) << fleet.Outputs();
  Client a(FleetAddress(fleet)), b(FleetAddress(fleet));
  ASSERT_TRUE(a.Login());
  ASSERT_TRUE(b.Login());

  // Uids are handed out in order from a place Redis keeps: far from both.
  const std::int32_t nobody = a.uid < (1 << 30) ? a.uid + (1 << 29) : a.uid - (1 << 29);
  ASSERT_NE(nobody, b.uid);
  struct Case {
    const char* name;
    std::uint32_t from_ip;
    std::int32_t uid;
    std::uint32_t token;
    bool answered;  // a uid nobody has draws LoginRefuse, paced
  } cases[] = {
      {"a's uid and token from another address", kSecondLoopback, a.uid, a.token, false},
      {"a's uid with a wrong token", pn::kLoopbackIpv4, a.uid, a.token + 1, false},
      {"a uid nobody has", kThirdLoopback, nobody, a.token, true},
  };
  for (const Case& c : cases) {
    const std::uint64_t started = platform::clock::SteadyMs();
    std::vector<std::unique_ptr<UdpTestPeer>> senders;
    for (int i = 0; i < kMembers; ++i) {
      senders.push_back(std::make_unique<UdpTestPeer>(c.from_ip));
      senders.back()->Send(Header(tm::kRequestPeerInfo, c.uid, c.token), a.fleet);
      senders.back()->Send(Percent(c.uid, c.token, 100), a.fleet);
      senders.back()->Send(Header(tm::kLogout, c.uid, c.token), a.fleet);
    }
    // Every instance printed the drop of some of them, and none took one.
    std::set<std::string> sources;
    for (const auto& s : senders) sources.insert(s->address().ToString());
    std::vector<std::vector<DatagramLine>> lines(kInstances);
    auto read_lines = [&] {
      std::size_t n = 0;
      for (std::size_t i = 0; i < kInstances; ++i) {
        lines[i].clear();
        for (DatagramLine& l : DatagramLines(fleet.instance(i).Output()))
          if (sources.count(l.source)) lines[i].push_back(std::move(l));
        n += lines[i].size();
      }
      return n == senders.size() * 3;
    };
    EXPECT_TRUE(WaitUntil(read_lines, kestra::test::kDefaultWaitMs, 50)) << c.name << "\n" << fleet.Outputs();
    for (std::size_t i = 0; i < kInstances; ++i) {
      EXPECT_FALSE(lines[i].empty()) << c.name << ": instance " << i << " got none";
      for (const DatagramLine& l : lines[i]) {
        EXPECT_TRUE(l.dropped) << c.name << ": " << l.type << " taken by instance " << i;
        EXPECT_EQ(l.uid, c.uid) << c.name;
      }
    }
    // Only LoginRefuse comes back, and only for the uid nobody has: at most
    // one a second per instance for the one address.
    std::size_t refusals = 0, others = 0;
    for (const auto& s : senders) {
      while (auto d = s->ReceiveWithin(50)) {
        const auto h = tm::DecodeHeader(*d);
        (h && h->type == tm::kLoginRefuse ? refusals : others) += 1;
      }
    }
    const std::uint64_t seconds = (platform::clock::SteadyMs() - started + 999) / 1000;
    EXPECT_EQ(others, 0u) << c.name;
    if (c.answered) {
      EXPECT_GE(refusals, 1u) << c.name;
      EXPECT_LE(refusals, kInstances * (seconds + 1)) << c.name;
    } else {
      EXPECT_EQ(refusals, 0u) << c.name;
    }
  }
  // a is still a member, not complete and not logged out: b is told of it,
  // and a is answered.
  const auto peers = b.Peers();
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, std::vector<std::int32_t>{a.uid});
  const auto peers_of_a = a.Peers();
  ASSERT_TRUE(peers_of_a);
  EXPECT_EQ(*peers_of_a, std::vector<std::int32_t>{b.uid});
}

// One host floods Logins from many ports, so that every instance gets some:
// the fleet gives it the per-address share once (the count lives in Redis),
// each instance paces its own refusals, and another address still gets in.
TEST(TrackerFleet, ALoginFloodFromOneAddressIsBoundedAcrossTheFleet) {
  constexpr int kPorts = kMembers;
  constexpr int kWaves = 64;
  constexpr int kPerAddress = 64;  // the tracker's default
  RedisServer redis;
  TrackerFleet fleet(KESTRA_BIN_DIR, kInstances, {"--store", redis.Url()});
  ASSERT_TRUE(fleet.up()) << fleet.Outputs();
  const pn::Address at = FleetAddress(fleet);
  std::vector<std::unique_ptr<UdpTestPeer>> ports;
  for (int i = 0; i < kPorts; ++i) ports.push_back(std::make_unique<UdpTestPeer>());
  const std::string login = LoginDatagram(7);
  int acks = 0, refusals = 0;
  auto drain = [&] {
    for (auto& p : ports)
      while (auto d = p->Receive()) {
        const auto h = tm::DecodeHeader(*d);
        acks += h && h->type == tm::kLoginAck ? 1 : 0;
        refusals += h && h->type == tm::kLoginRefuse ? 1 : 0;
      }
  };
  const std::uint64_t started = platform::clock::SteadyMs();
  for (int wave = 0; wave < kWaves; ++wave) {
    for (auto& p : ports) p->Send(login, at);
    drain();
  }
  // Each instance answers in order; a newcomer's answer comes after every
  // answer its instance owed the flood. It asks again if its Login was lost
  // in a full socket, as a core would.
  Client newcomer(at, kSecondLoopback);
  bool accepted = false;
  for (int attempt = 0; attempt < 5 && !accepted; ++attempt) accepted = newcomer.Login(7);
  EXPECT_TRUE(accepted) << "the newcomer from 127.0.0.2 was refused";
  // The other instances finish with the flood too: their lines stop
  // growing (a full socket may have lost some of the flood on the way).
  std::size_t last_count = 0;
  WaitUntil([&] {
    std::size_t lines = 0;
    for (std::size_t i = 0; i < kInstances; ++i) {
      for (const DatagramLine& l : DatagramLines(fleet.instance(i).Output())) lines += l.type == "Login" ? 1 : 0;
    }
    const bool settled = lines == last_count;
    last_count = lines;
    return settled;
  }, kestra::test::kDefaultWaitMs, 300);
  drain();
  const std::uint64_t seconds = (platform::clock::SteadyMs() - started + 999) / 1000;
  EXPECT_EQ(acks, kPerAddress);
  EXPECT_GE(refusals, 1);
  EXPECT_LE(static_cast<std::uint64_t>(refusals), kInstances * (seconds + 1));
  // Every instance took part and dropped Logins beyond the share.
  for (std::size_t i = 0; i < kInstances; ++i) {
    std::size_t dropped = 0;
    for (const DatagramLine& l : DatagramLines(fleet.instance(i).Output()))
      dropped += l.type == "Login" && l.dropped && l.source.rfind("127.0.0.1:", 0) == 0 ? 1 : 0;
    EXPECT_GT(dropped, 0u) << "instance " << i;
  }
  const auto peers = newcomer.Peers();
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 16u);
}

}  // namespace
