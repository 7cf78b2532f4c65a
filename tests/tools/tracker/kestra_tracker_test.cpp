// kestra-tracker as a real child process, driven over loopback by scripted
// clients: login, peers within one swarm, hole-punch relay, spoofed
// messages dropped, silent members forgotten, bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/p2p/stats_message.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"

namespace {

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;
using kestra::test::TempDir;
using kestra::test::UdpTestPeer;

const std::string kTool = std::string(KESTRA_BIN_DIR) + "/kestra-tracker";

// The tracker on a free loopback port; its output goes to a file.
class TrackerProcess {
 public:
  explicit TrackerProcess(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kTool, "--bind", "127.0.0.1", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    platform::process::StartOptions options;
    options.output_file = dir_ / "out";
    options.error_file = dir_ / "err";
    pid_ = platform::process::Start(argv, options);
    kestra::test::WaitUntil([&] {
      const std::string out = dir_.Read("out");
      const auto colon = out.find("listening on 127.0.0.1:");
      const auto end = out.find('\n');
      if (colon == std::string::npos || end == std::string::npos) return false;
      address_.port = static_cast<std::uint16_t>(std::atoi(out.c_str() + colon + 23));
      return true;
    });
  }
  ~TrackerProcess() {
    if (pid_) {
      platform::process::Kill(*pid_);
      platform::process::Wait(*pid_, 5000);
    }
  }
  bool started() const { return pid_.has_value() && address_.port != 0; }
  const pn::Address& address() const { return address_; }
  std::string Output() const { return dir_.Read("out"); }
  // Waits until the output holds the text.
  bool Printed(const std::string& text) const {
    return kestra::test::WaitUntil([&] { return Output().find(text) != std::string::npos; }, 5000);
  }

 private:
  TempDir dir_;
  std::optional<platform::process::Pid> pid_;
  pn::Address address_{pn::kLoopbackIpv4, 0};
};

// One scripted client of the tracker.
class Client {
 public:
  Client(const pn::Address& tracker, std::uint8_t swarm, std::uint32_t ip = pn::kLoopbackIpv4)
      : peer_(ip), tracker_(tracker) {
    digest_.fill(swarm);
  }

  bool Login(std::uint16_t tcp_port = 30000) {
    tm::Login m;
    m.header = tm::MakeHeader(tm::kLogin, 0, -1, 0);
    m.listen_port = tcp_port;
    m.tcp_ip = 0x7F000009;
    m.tcp_port = tcp_port;
    m.digest = digest_;
    peer_.Send(tm::EncodeLogin(m), tracker_);
    auto d = peer_.ReceiveWithin(5000);
    if (!d) return false;
    auto ack = tm::DecodeLoginAck(*d);
    if (!ack || ack->result != 0) return false;
    uid_ = ack->uid;
    token_ = ack->token;
    return true;
  }
  void SendHeader(std::uint32_t type) { peer_.Send(tm::EncodeHeaderOnly(tm::MakeHeader(type, 1, uid_, token_)), tracker_); }
  void Report(std::uint8_t percent) {
    tm::ReportPercent m;
    m.header = tm::MakeHeader(tm::kReportPercent, 1, uid_, token_);
    m.percent = percent;
    peer_.Send(tm::EncodeReportPercent(m), tracker_);
  }
  // The uids of the peers the tracker names (nullopt: no answer).
  std::optional<std::vector<std::int32_t>> Peers(std::vector<tm::PeerRecord>* records = nullptr) {
    SendHeader(tm::kRequestPeerInfo);
    auto d = peer_.ReceiveWithin(5000);
    if (!d) return std::nullopt;
    auto np = tm::DecodeNewPeers(*d);
    if (!np) return std::nullopt;
    std::vector<std::int32_t> uids;
    for (std::size_t i = 0; i < np->used(); ++i) {
      uids.push_back(np->records[i].uid);
      if (records) records->push_back(np->records[i]);
    }
    return uids;
  }

  UdpTestPeer peer_;
  pn::Address tracker_;
  tm::Digest digest_{};
  std::int32_t uid_ = -1;
  std::uint32_t token_ = 0;
};

using Uids = std::vector<std::int32_t>;

TEST(KestraTracker, LoginAndPeersWithinOneSwarm) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.started());
  Client a(tracker.address(), 1), b(tracker.address(), 1), c(tracker.address(), 2);
  ASSERT_TRUE(a.Login(30001));
  ASSERT_TRUE(b.Login(30002));
  ASSERT_TRUE(c.Login(30003));
  EXPECT_GE(a.uid_, 1);
  EXPECT_NE(a.uid_, b.uid_);
  EXPECT_NE(b.uid_, c.uid_);
  EXPECT_TRUE(tracker.Printed("recv Login from " + a.peer_.address().ToString() + " uid=-1"));

  std::vector<tm::PeerRecord> records;
  EXPECT_EQ(b.Peers(&records), Uids{a.uid_});
  ASSERT_EQ(records.size(), 1u);
  // UDP as the tracker saw it, TCP as the Login announced.
  EXPECT_EQ(records[0].udp_ip, a.peer_.address().ip);
  EXPECT_EQ(records[0].udp_port, a.peer_.address().port);
  EXPECT_EQ(records[0].tcp_ip, 0x7F000009u);
  EXPECT_EQ(records[0].tcp_port, 30001);
  EXPECT_EQ(a.Peers(), Uids{b.uid_});
  EXPECT_EQ(c.Peers(), Uids{});  // another swarm
  EXPECT_TRUE(tracker.Printed("recv RequestPeerInfo from " + c.peer_.address().ToString() +
                              " uid=" + std::to_string(c.uid_)));

  // Heartbeat, reports and statistics are taken; Logout leaves the swarm.
  a.SendHeader(tm::kHeartbeat);
  a.Report(40);
  EXPECT_TRUE(tracker.Printed("recv ReportPercent from " + a.peer_.address().ToString()));
  // The statistics message has its fixed length and a scrambled, plausible
  // body; any other length, or a body left in clear, is dropped.
  const std::string member = " from " + a.peer_.address().ToString() + " uid=" + std::to_string(a.uid_);
  tm::DownloadStats m;
  m.header = tm::MakeHeader(tm::kDownloadStats, 2, a.uid_, a.token_);
  m.end_state = 4;
  m.start_time = 1700000000;
  m.end_time = 1700000030;
  const std::string stats = tm::EncodeDownloadStats(m);
  a.peer_.Send(stats, tracker.address());
  EXPECT_TRUE(tracker.Printed("recv DownloadStats" + member + "\n"));
  a.peer_.Send(stats.substr(0, tm::kHeaderBytes) + std::string(10, '\0'), tracker.address());
  EXPECT_TRUE(tracker.Printed("recv DownloadStats" + member + " dropped\n"));
  // The same bytes in clear read as impossible states.
  std::string clear = stats;
  tm::ScrambleStatsBody(clear);
  a.peer_.Send(clear, tracker.address());
  const std::string dropped = "recv DownloadStats" + member + " dropped\n";
  EXPECT_TRUE(kestra::test::WaitUntil([&] {
    const std::string out = tracker.Output();
    const std::size_t first = out.find(dropped);
    return first != std::string::npos && out.find(dropped, first + 1) != std::string::npos;
  }, 5000));
  EXPECT_EQ(tracker.Output().find("stats stored"), std::string::npos);  // no --stats: nothing is kept
  EXPECT_EQ(tracker.Output().find("recv Heartbeat" + member + " dropped"), std::string::npos);
  a.SendHeader(tm::kLogout);
  EXPECT_TRUE(tracker.Printed("recv Logout from " + a.peer_.address().ToString()));
  EXPECT_EQ(b.Peers(), Uids{});
}

TEST(KestraTracker, CompleteMembersComeFirstAndAtMost16) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.started());
  std::vector<std::unique_ptr<Client>> members;
  std::vector<std::int32_t> complete;
  for (int i = 0; i < 20; ++i) {
    members.push_back(std::make_unique<Client>(tracker.address(), 7));
    ASSERT_TRUE(members.back()->Login());
    if (i % 7 == 3) {
      members.back()->Report(100);
      complete.push_back(members.back()->uid_);
    }
  }
  ASSERT_TRUE(tracker.Printed("recv ReportPercent from " + members[17]->peer_.address().ToString()));
  Client asker(tracker.address(), 7);
  ASSERT_TRUE(asker.Login());
  auto peers = asker.Peers();
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 16u);
  Uids first(peers->begin(), peers->begin() + static_cast<long>(complete.size()));
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, complete);
  EXPECT_EQ(std::count(peers->begin(), peers->end(), asker.uid_), 0);
}

TEST(KestraTracker, SpoofedMessagesAreDropped) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.started());
  Client a(tracker.address(), 1), b(tracker.address(), 1), mallory(tracker.address(), 1);
  ASSERT_TRUE(a.Login());
  ASSERT_TRUE(b.Login());
  ASSERT_TRUE(mallory.Login());
  struct Case {
    const char* name;
    Client* from;
    std::int32_t uid;
    std::uint32_t token;
  } cases[] = {
      {"a's uid and token from another address", &mallory, a.uid_, a.token_},
      {"a's uid with a wrong token from a", &a, a.uid_, a.token_ + 1},
      {"a's uid with mallory's token", &mallory, a.uid_, mallory.token_},
      {"a uid nobody has", &mallory, 999999, mallory.token_},
  };
  for (const Case& c : cases) {
    for (std::uint32_t type : {tm::kLogout, tm::kReportPercent}) {
      std::string d = type == tm::kLogout ? tm::EncodeHeaderOnly(tm::MakeHeader(type, 5, c.uid, c.token))
                                          : [&] {
                                              tm::ReportPercent r;
                                              r.header = tm::MakeHeader(type, 5, c.uid, c.token);
                                              r.percent = 100;
                                              return tm::EncodeReportPercent(r);
                                            }();
      c.from->peer_.Send(d, tracker.address());
      EXPECT_TRUE(tracker.Printed("recv " + std::string(type == tm::kLogout ? "Logout" : "ReportPercent") +
                                  " from " + c.from->peer_.address().ToString() + " uid=" + std::to_string(c.uid) +
                                  " dropped"))
          << c.name;
    }
  }
  // Only the uid nobody has drew an answer: one LoginRefuse (a core whose
  // login the tracker lost logs in again; a Logout needs none).
  std::vector<std::uint32_t> answers;
  while (auto d = mallory.peer_.ReceiveWithin(300)) {
    auto h = tm::DecodeHeader(*d);
    answers.push_back(h ? h->type : 0);
  }
  EXPECT_EQ(answers, std::vector<std::uint32_t>{tm::kLoginRefuse});
  // a is still a member and not complete: b is named a and mallory, in any order.
  auto peers = b.Peers();
  ASSERT_TRUE(peers);
  std::sort(peers->begin(), peers->end());
  Uids expected{a.uid_, mallory.uid_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*peers, expected);
  // Mallory cannot ask for the swarm as a either.
  mallory.peer_.Send(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kRequestPeerInfo, 5, a.uid_, a.token_)),
                     tracker.address());
  EXPECT_FALSE(mallory.peer_.ReceiveWithin(300));
}

TEST(KestraTracker, HolepunchIsRelayedWithinTheSwarm) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.started());
  Client a(tracker.address(), 1), b(tracker.address(), 1), other(tracker.address(), 2);
  ASSERT_TRUE(a.Login(30011));
  ASSERT_TRUE(b.Login(30012));
  ASSERT_TRUE(other.Login(30013));
  auto request = [&](Client& from, const Client& to) {
    tm::HolepunchRequest r;
    r.header = tm::MakeHeader(tm::kHolepunchRequest, 3, from.uid_, from.token_);
    r.target = {to.uid_, 0, 0, 0, 0};
    r.sender = {from.uid_, 0x01020304, 1, 0x01020304, 1};  // what it claims is not passed on
    from.peer_.Send(tm::EncodeHolepunchRequest(r), tracker.address());
  };
  request(a, b);
  auto d = b.peer_.ReceiveWithin(5000);
  ASSERT_TRUE(d);
  auto punch = tm::DecodeHolepunch(*d);
  ASSERT_TRUE(punch);
  EXPECT_EQ(punch->from.uid, a.uid_);
  EXPECT_EQ(punch->from.udp_ip, a.peer_.address().ip);
  EXPECT_EQ(punch->from.udp_port, a.peer_.address().port);
  EXPECT_EQ(punch->from.tcp_ip, 0x7F000009u);
  EXPECT_EQ(punch->from.tcp_port, 30011);
  // Not across swarms.
  request(a, other);
  EXPECT_TRUE(tracker.Printed("recv HolepunchRequest from " + a.peer_.address().ToString() + " uid=" +
                              std::to_string(a.uid_) + " dropped"));
  EXPECT_FALSE(other.peer_.ReceiveWithin(300));
}

TEST(KestraTracker, SilentMembersAreForgotten) {
  TrackerProcess tracker({"--idle-seconds", "1"});
  ASSERT_TRUE(tracker.started());
  Client quiet(tracker.address(), 1), talker(tracker.address(), 1);
  ASSERT_TRUE(quiet.Login());
  ASSERT_TRUE(talker.Login());
  EXPECT_EQ(talker.Peers(), Uids{quiet.uid_});
  // The talker keeps beating; the quiet one says nothing.
  const bool forgotten = kestra::test::WaitUntil([&] {
    talker.SendHeader(tm::kHeartbeat);
    auto peers = talker.Peers();
    return peers && peers->empty();
  }, 15000, 250);
  EXPECT_TRUE(forgotten);
  // The forgotten member's messages are dropped now.
  quiet.SendHeader(tm::kHeartbeat);
  EXPECT_TRUE(tracker.Printed("recv Heartbeat from " + quiet.peer_.address().ToString() + " uid=" +
                              std::to_string(quiet.uid_) + " dropped"));
}

// One host floods Logins from many ports: it gets its share of members
// (64 by default) and a refusal a second at most, and a player from another
// address still gets in while the store is far from full.
TEST(KestraTracker, AOneAddressFloodLeavesRoomForOthers) {
  TrackerProcess tracker({"--max-members", "300"});
  ASSERT_TRUE(tracker.started());
  std::vector<std::unique_ptr<UdpTestPeer>> ports;
  for (int i = 0; i < 16; ++i) ports.push_back(std::make_unique<UdpTestPeer>());
  tm::Login m;
  m.header = tm::MakeHeader(tm::kLogin, 0, -1, 0);
  m.digest.fill(5);
  m.tcp_ip = pn::kLoopbackIpv4;
  m.tcp_port = 30000;
  const std::string login = tm::EncodeLogin(m);
  int acks = 0, refusals = 0;
  auto drain = [&] {
    for (auto& p : ports)
      while (auto d = p->Receive()) {
        const auto type = tm::DecodeHeader(*d)->type;
        acks += type == tm::kLoginAck ? 1 : 0;
        refusals += type == tm::kLoginRefuse ? 1 : 0;
      }
  };
  const std::uint64_t started = platform::clock::SteadyMs();
  for (int wave = 0; wave < 125; ++wave) {
    for (auto& p : ports) p->Send(login, tracker.address());
    drain();
  }
  // The tracker answers in order: once the newcomer has its answer, every
  // answer to the flood has been sent. Its Login may be lost while the
  // tracker's socket is still full of the flood: it asks again, as a core
  // would.
  Client newcomer(tracker.address(), 5, pn::kLoopbackIpv4 + 1);  // 127.0.0.2
  ASSERT_EQ(newcomer.peer_.address().ip, pn::kLoopbackIpv4 + 1);
  bool accepted = false;
  for (int attempt = 0; attempt < 5 && !accepted; ++attempt) accepted = newcomer.Login();
  EXPECT_TRUE(accepted) << "the newcomer from 127.0.0.2 was refused";
  drain();
  const std::uint64_t seconds = (platform::clock::SteadyMs() - started + 999) / 1000;
  EXPECT_EQ(acks, 64);
  EXPECT_GE(refusals, 1);
  EXPECT_LE(static_cast<std::uint64_t>(refusals), seconds + 1);
  EXPECT_TRUE(tracker.Printed("recv Login from " + ports[0]->address().ToString() + " uid=-1 dropped"));
  // The flood's members and the newcomer share one swarm; the newcomer is
  // told of 16 of them.
  auto peers = newcomer.Peers();
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 16u);
}

TEST(KestraTracker, BadArgumentsExitWithUsage) {
  const char* cases[] = {
      "",
      "--bind 127.0.0.1",
      "--port 5000",
      "--bind 127.0.0 --port 5000",
      "--bind localhost --port 5000",
      "--bind 127.0.0.1 --port 70000",
      "--bind 127.0.0.1 --port -1",
      "--bind 127.0.0.1 --port 5000 --idle-seconds 0",
      "--bind 127.0.0.1 --port 5000 --idle-seconds x",
      "--bind 127.0.0.1 --port 5000 --idle-seconds",
      "--bind 127.0.0.1 --port 5000 --verbose 1",
      "--bind 127.0.0.1 --port 5000 --members-per-address 0",
      "--bind 127.0.0.1 --port 5000 --max-members 10000001",
      "--bind 127.0.0.1 --port 5000 --quiet --quiet",
      "--bind 127.0.0.1 --port 5000 --max-task-mib x",
      "--bind 127.0.0.1 --port 5000 --max-mib-per-second 0",
      "--bind 127.0.0.1 --bind 127.0.0.1 --port 5000",
  };
  for (const char* args : cases) {
    std::vector<std::string> argv = {kTool};
    for (std::string& word : platform::process::SplitCommandLine(args)) argv.push_back(std::move(word));
    const kestra::test::SplitRun run = kestra::test::RunProgramSplit(argv);
    ASSERT_TRUE(run.started) << args;
    EXPECT_EQ(run.exit_code, 2) << args;
    EXPECT_NE(run.err.find("usage: kestra-tracker"), std::string::npos) << args;
  }
}

}  // namespace

namespace {

std::string StatsFrom(const Client& c) {
  tm::DownloadStats m;
  m.header = tm::MakeHeader(tm::kDownloadStats, 2, c.uid_, c.token_);
  m.end_state = 4;
  m.start_time = 1700000000;
  m.end_time = 1700000030;
  m.http_bytes = 4096;
  return tm::EncodeDownloadStats(m);
}

// The statistics database cannot stop the tracker: a database that cannot
// be used is reported and the members are served as before; a usable one
// takes the member's row and "report" shows it.
TEST(KestraTracker, StatisticsDatabaseNeverStopsTheService) {
  struct Case {
    const char* name;
    bool corrupt;
    const char* printed;
  } cases[] = {{"usable database", false, "stats stored 1\n"}, {"corrupt database", true, "stats not written (1 waiting, 0 dropped): "}};
  for (const Case& c : cases) {
    TempDir dir;
    if (c.corrupt) dir.Write("stats.sqlite", std::string(8192, 'x'));
    TrackerProcess tracker({"--stats", dir / "stats.sqlite"});
    ASSERT_TRUE(tracker.started()) << c.name;
    Client a(tracker.address(), 1), b(tracker.address(), 1);
    ASSERT_TRUE(a.Login(30001)) << c.name;
    a.peer_.Send(StatsFrom(a), tracker.address());
    EXPECT_TRUE(tracker.Printed(c.printed)) << c.name << ": " << tracker.Output();
    // A stranger's statistics are dropped whatever the database.
    Client stranger(tracker.address(), 1);
    stranger.uid_ = a.uid_;
    stranger.token_ = a.token_;
    stranger.peer_.Send(StatsFrom(stranger), tracker.address());
    EXPECT_TRUE(tracker.Printed("recv DownloadStats from " + stranger.peer_.address().ToString() + " uid=" +
                                std::to_string(a.uid_) + " dropped"))
        << c.name;
    ASSERT_TRUE(b.Login(30002)) << c.name;
    EXPECT_EQ(b.Peers(), Uids{a.uid_}) << c.name;
    const kestra::test::ProgramRun shown = kestra::test::RunProgram({kTool, "report", dir / "stats.sqlite"}, dir.path());
    if (c.corrupt) {
      EXPECT_EQ(shown.exit_code, std::optional<int>(1)) << c.name << shown.output;
    } else {
      EXPECT_EQ(shown.exit_code, std::optional<int>(0)) << shown.output;
      EXPECT_NE(shown.output.find("  downloads: 1 (Finish 1)\n"), std::string::npos) << shown.output;
      EXPECT_NE(shown.output.find("  bytes: peers 0, CDN 4096, from peers 0.0%\n"), std::string::npos) << shown.output;
    }
  }
}

// The statistics bounds are options; each member gives one row at most.
TEST(KestraTracker, StatisticsRowsWithinTheOptionsOncePerMember) {
  TempDir dir;
  TrackerProcess tracker({"--stats", dir / "stats.sqlite", "--max-task-mib", "1"});
  ASSERT_TRUE(tracker.started());
  Client big(tracker.address(), 1), fair(tracker.address(), 1);
  ASSERT_TRUE(big.Login());
  ASSERT_TRUE(fair.Login());
  auto stats = [](const Client& c, std::uint64_t bytes) {
    tm::DownloadStats m;
    m.header = tm::MakeHeader(tm::kDownloadStats, 2, c.uid_, c.token_);
    m.end_state = 4;
    m.start_time = 1700000000;
    m.end_time = 1700000030;
    m.http_bytes = bytes;
    return tm::EncodeDownloadStats(m);
  };
  const auto member = [](const Client& c) {
    return " from " + c.peer_.address().ToString() + " uid=" + std::to_string(c.uid_);
  };
  big.peer_.Send(stats(big, (1u << 20) + 1), tracker.address());
  EXPECT_TRUE(tracker.Printed("recv DownloadStats" + member(big) + " dropped\n"));
  fair.peer_.Send(stats(fair, 1u << 20), tracker.address());
  EXPECT_TRUE(tracker.Printed("recv DownloadStats" + member(fair) + "\n"));
  EXPECT_TRUE(tracker.Printed("stats stored 1\n"));
  fair.peer_.Send(stats(fair, 1000), tracker.address());
  EXPECT_TRUE(tracker.Printed("recv DownloadStats" + member(fair) + " dropped\n"));
  const kestra::test::ProgramRun shown = kestra::test::RunProgram({kTool, "report", dir / "stats.sqlite"}, dir.path());
  EXPECT_EQ(shown.exit_code, std::optional<int>(0)) << shown.output;
  EXPECT_NE(shown.output.find("  downloads: 1 (Finish 1)\n"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("  bytes: peers 0, CDN 1048576, from peers 0.0%\n"), std::string::npos) << shown.output;
}

// --quiet: datagrams answered as before, without their lines; the line that
// gives the address and the statistics lines stay. The tracker prints a
// datagram's line before it answers, so once the answers are here a line
// would be in the output already.
TEST(KestraTracker, QuietPrintsNoLinePerDatagram) {
  TempDir dir;
  TrackerProcess tracker({"--quiet", "--stats", dir / "stats.sqlite", "--max-members", "2000000"});
  ASSERT_TRUE(tracker.started());
  Client a(tracker.address(), 1), b(tracker.address(), 1);
  ASSERT_TRUE(a.Login(30001));
  ASSERT_TRUE(b.Login(30002));
  EXPECT_EQ(b.Peers(), Uids{a.uid_});
  a.peer_.Send(StatsFrom(a), tracker.address());
  EXPECT_TRUE(tracker.Printed("stats stored 1\n")) << tracker.Output();
  EXPECT_EQ(a.Peers(), Uids{b.uid_});
  const std::string out = tracker.Output();
  EXPECT_EQ(out.rfind("listening on 127.0.0.1:", 0), 0u) << out;
  EXPECT_EQ(out.find("recv "), std::string::npos) << out;
}

TEST(KestraTracker, ReportCommandUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {kTool, "report"}, {kTool, "report", "--task"}, {kTool, "report", "a.sqlite", "--task"}, {kTool, "report", "a", "b"}};
  for (const auto& argv : bad) {
    const kestra::test::ProgramRun run = kestra::test::RunProgram(argv, "/");
    EXPECT_EQ(run.exit_code, std::optional<int>(2)) << argv.size();
    EXPECT_NE(run.output.find("usage: kestra-tracker report FILE.sqlite [--task NAME]"), std::string::npos);
  }
}

}  // namespace
