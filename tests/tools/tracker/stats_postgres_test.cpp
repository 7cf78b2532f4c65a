// kestra-tracker's statistics in a real PostgreSQL server started by the
// test: rows from a running tracker reach it as they reach an SQLite file,
// and "report" prints the same text from either; a server stopped or killed
// while reports come in gets every row once when it is back; rows beyond the
// bound are dropped, counted and logged; a password never goes in the URL.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "downloader/p2p/stats_message.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/postgres_server.h"
#include "tests/support/program_run.h"
#include "tests/support/server_start.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"
#include "tools/tracker/stats_pg.h"
#include "tools/tracker/stats_sink.h"

namespace kestra::tracker {
namespace {

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;
using test::PostgresServer;
using test::TempDir;
using test::TrackerChild;
using test::UdpTestPeer;

const std::string kTool = std::string(KESTRA_BIN_DIR) + "/kestra-tracker";
constexpr int kStoredWaitMs = 60000;

pn::Address TrackerAddress(const TrackerChild& tracker) {
  return {pn::kLoopbackIpv4, static_cast<std::uint16_t>(std::stoi(tracker.port()))};
}

struct Member {
  std::int32_t uid = -1;
  std::uint32_t token = 0;
};

// Logins sent together from one socket, then their answers: each a new
// member (the tracker's per-address bound is raised where there are many).
std::vector<Member> LogIn(UdpTestPeer& peer, const pn::Address& tracker, std::size_t n, std::uint8_t swarm) {
  std::vector<Member> members;
  tm::Login login;
  login.header = tm::MakeHeader(tm::kLogin, 0, -1, 0);
  login.tcp_ip = pn::kLoopbackIpv4;
  login.tcp_port = login.listen_port = 30000;
  login.digest.fill(swarm);
  for (std::size_t i = 0; i < n; ++i) peer.Send(tm::EncodeLogin(login), tracker);
  while (members.size() < n) {
    auto d = peer.ReceiveWithin(10000);
    if (!d) break;
    auto ack = tm::DecodeLoginAck(*d);
    if (ack && ack->result == 0) members.push_back({static_cast<std::int32_t>(ack->uid), ack->token});
  }
  return members;
}

std::string StatsOf(const Member& m, std::uint8_t end_state, std::uint64_t peer, std::uint64_t http,
                    std::vector<std::uint32_t> cdn = {}) {
  tm::DownloadStats s;
  s.header = tm::MakeHeader(tm::kDownloadStats, 2, m.uid, m.token);
  s.begin_state = 0;
  s.end_state = end_state;
  s.start_time = 1700000000;
  s.end_time = 1700000010;
  s.peer_bytes = peer;
  s.http_bytes = http;
  s.cdn_count = static_cast<std::uint32_t>(cdn.size());
  for (std::size_t i = 0; i < cdn.size(); ++i) s.cdn[i] = cdn[i];
  return tm::EncodeDownloadStats(s);
}

// The tracker has taken every datagram sent before: it answers a later
// RequestPeerInfo of the same socket only after them.
bool Settled(UdpTestPeer& peer, const pn::Address& tracker, const Member& m) {
  peer.Send(tm::EncodeHeaderOnly(tm::MakeHeader(tm::kRequestPeerInfo, 3, m.uid, m.token)), tracker);
  for (;;) {
    auto d = peer.ReceiveWithin(10000);
    if (!d) return false;
    if (tm::DecodeNewPeers(*d)) return true;
  }
}

// The sum of the tracker's "stats stored N" lines.
std::size_t Stored(const TrackerChild& tracker) {
  static const std::regex stored("stats stored ([0-9]+)\n");
  const std::string out = tracker.Output();
  std::size_t sum = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), stored); it != std::sregex_iterator(); ++it)
    sum += std::stoul((*it)[1].str());
  return sum;
}

bool StoredReaches(const TrackerChild& tracker, std::size_t n) {
  return test::WaitUntil([&] { return Stored(tracker) >= n; }, kStoredWaitMs, 20);
}

// The uids of the rows in the database and how often each is there, read
// with libpq directly.
std::map<std::int32_t, int> UidCounts(const PostgresServer& server) {
  std::map<std::int32_t, int> counts;
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=postgres user=" +
                               test::kPostgresUser;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, "SELECT uid, count(*) FROM downloads GROUP BY uid");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i)
        counts[std::atoi(PQgetvalue(r, i, 0))] = std::atoi(PQgetvalue(r, i, 1));
    } else {
      ADD_FAILURE() << PQerrorMessage(conn);
    }
    PQclear(r);
  } else {
    ADD_FAILURE() << PQerrorMessage(conn);
  }
  PQfinish(conn);
  return counts;
}

TEST(TrackerStatsPostgres, RowsFromATrackerReachEitherSinkAndTheReportIsTheSame) {
  PostgresServer server;
  TempDir dir;
  const std::string sqlite = dir / "stats.sqlite";
  const std::string task1(32, '1'), task2(32, '2');
  const std::string expected_all =
      "task " + task1 + "\n"
      "  downloads: 2 (Fail 1, Finish 1)\n"
      "  speed kB/s: median 4.0, 90th percentile 6.0\n"
      "  bytes: peers 81920, CDN 20480, from peers 80.0%\n"
      "  CDN addresses: 127.0.0.2 (2), 127.0.0.3 (1)\n"
      "task " + task2 + "\n"
      "  downloads: 1 (Cancel 1)\n"
      "  speed kB/s: median 1.0, 90th percentile 1.0\n"
      "  bytes: peers 0, CDN 10240, from peers 0.0%\n"
      "  CDN addresses: none\n";
  std::map<std::string, std::string> shown;
  for (const std::string& location : {sqlite, server.Url()}) {
    TrackerChild tracker(KESTRA_BIN_DIR, {"--stats", location});
    ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
    const pn::Address at = TrackerAddress(tracker);
    UdpTestPeer peer;
    const std::vector<Member> one = LogIn(peer, at, 2, 0x11);
    const std::vector<Member> two = LogIn(peer, at, 1, 0x22);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 1u);
    peer.Send(StatsOf(one[0], 4, 60 * 1024, 0, {0x7F000002}), at);                 // 6 kB/s
    peer.Send(StatsOf(one[1], 5, 20 * 1024, 20 * 1024, {0x7F000003, 0x7F000002}), at);  // 4 kB/s
    peer.Send(StatsOf(two[0], 3, 0, 10 * 1024), at);                                // 1 kB/s
    ASSERT_TRUE(StoredReaches(tracker, 3)) << location << "\n" << tracker.Output();
    EXPECT_EQ(Stored(tracker), 3u) << tracker.Output();
    const test::ProgramRun all = test::RunProgram({kTool, "report", location}, dir.path());
    EXPECT_EQ(all.exit_code, std::optional<int>(0)) << all.output;
    EXPECT_EQ(all.output, expected_all) << location;
    const test::ProgramRun one_task = test::RunProgram({kTool, "report", location, "--task", task2}, dir.path());
    EXPECT_EQ(one_task.exit_code, std::optional<int>(0)) << one_task.output;
    EXPECT_EQ(one_task.output, expected_all.substr(expected_all.find("task " + task2))) << location;
    shown[location] = all.output + one_task.output;
  }
  EXPECT_EQ(shown[sqlite], shown[server.Url()]);
}

// The database goes away while the reports come in and comes back: the
// tracker answers its members all along, and every row is stored once.
TEST(TrackerStatsPostgres, AServerStoppedOrKilledAndStartedAgainGetsEveryRowOnce) {
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"fast shutdown", false}, {"killed", true}};
  for (const Case& c : cases) {
    PostgresServer server;
    TrackerChild tracker(KESTRA_BIN_DIR, {"--stats", server.Url()});
    ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
    const pn::Address at = TrackerAddress(tracker);
    UdpTestPeer peer;
    const std::vector<Member> before = LogIn(peer, at, 3, 0x33);
    ASSERT_EQ(before.size(), 3u);
    for (const Member& m : before) peer.Send(StatsOf(m, 4, 1024, 1024), at);
    ASSERT_TRUE(StoredReaches(tracker, 3)) << c.name << "\n" << tracker.Output();

    ASSERT_TRUE(c.kill ? server.Kill() : server.Stop()) << c.name;
    const std::vector<Member> during = LogIn(peer, at, 4, 0x33);
    ASSERT_EQ(during.size(), 4u) << c.name << ": the tracker stopped answering";
    for (const Member& m : during) peer.Send(StatsOf(m, 4, 2048, 0), at);
    EXPECT_TRUE(test::WaitUntil([&] { return tracker.Output().find("stats not written (4 waiting, 0 dropped)") !=
                                             std::string::npos; }, kStoredWaitMs, 20))
        << c.name << "\n" << tracker.Output();
    // Still serving while the rows wait.
    EXPECT_TRUE(Settled(peer, at, during.back())) << c.name;
    EXPECT_EQ(LogIn(peer, at, 1, 0x44).size(), 1u) << c.name;

    server.Start();
    ASSERT_TRUE(StoredReaches(tracker, 7)) << c.name << "\n" << tracker.Output() << server.Log();
    std::map<std::int32_t, int> expected;
    for (const auto* group : {&before, &during})
      for (const Member& m : *group) expected[m.uid] = 1;
    EXPECT_EQ(UidCounts(server), expected) << c.name;
  }
}

// Beyond the bound the oldest rows go: the tracker says how many, and the
// rest arrive once the database is back.
TEST(TrackerStatsPostgres, RowsBeyondTheBoundAreDroppedCountedAndLogged) {
  PostgresServer server;
  ASSERT_TRUE(server.Stop());
  constexpr std::size_t kOver = 3;
  const std::size_t n = kMaxPendingRows + kOver;
  TrackerChild tracker(KESTRA_BIN_DIR, {"--stats", server.Url(), "--members-per-address", std::to_string(n + 1)});
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  const pn::Address at = TrackerAddress(tracker);
  UdpTestPeer peer;
  std::vector<Member> members;
  // In rounds that the sockets' buffers hold.
  constexpr std::size_t kRound = 100;
  for (std::size_t from = 0; from < n; from += kRound) {
    const std::vector<Member> round = LogIn(peer, at, std::min(kRound, n - from), 0x55);
    ASSERT_EQ(round.size(), std::min(kRound, n - from)) << "logins from " << from;
    for (const Member& m : round) peer.Send(StatsOf(m, 4, 1024, 0), at);
    ASSERT_TRUE(Settled(peer, at, round.back())) << "round from " << from;
    members.insert(members.end(), round.begin(), round.end());
  }
  const std::string told = "stats not written (" + std::to_string(kMaxPendingRows) + " waiting, " +
                           std::to_string(kOver) + " dropped)";
  EXPECT_TRUE(test::WaitUntil([&] { return tracker.Output().find(told) != std::string::npos; }, kStoredWaitMs, 20))
      << tracker.Output().substr(tracker.Output().size() > 4000 ? tracker.Output().size() - 4000 : 0);
  // Every drop is logged, with the count so far. Rows a failed batch gives
  // back can be dropped on their way back in, and are told on the next try.
  static const std::regex dropped_line("stats dropped ([0-9]+) \\(([0-9]+) in all\\): more than ([0-9]+) rows waiting\n");
  std::size_t logged = 0, last_total = 0;
  std::string bound_told;
  auto read_drops = [&] {
    const std::string out = tracker.Output();
    logged = 0;
    last_total = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), dropped_line); it != std::sregex_iterator(); ++it) {
      logged += std::stoul((*it)[1].str());
      last_total = std::stoul((*it)[2].str());
      bound_told = (*it)[3].str();
    }
    return logged >= kOver;
  };
  EXPECT_TRUE(test::WaitUntil(read_drops, kStoredWaitMs, 50));
  EXPECT_EQ(logged, kOver);
  EXPECT_EQ(last_total, kOver);
  EXPECT_EQ(bound_told, std::to_string(kMaxPendingRows));

  server.Start();
  ASSERT_TRUE(StoredReaches(tracker, kMaxPendingRows)) << server.Log();
  std::map<std::int32_t, int> expected;
  for (std::size_t i = kOver; i < members.size(); ++i) expected[members[i].uid] = 1;
  EXPECT_EQ(UidCounts(server), expected);
}

// A server that lets the tracker in and then never answers a statement (as a
// frozen or overloaded one): played by the test over the wire protocol, so
// that it holds for as long as the test wants.
class FrozenServer {
 public:
  FrozenServer() : listener_(pn::ListenTcp({pn::kLoopbackIpv4, 0})) {}
  std::uint16_t port() const { return listener_.LocalAddress().value_or(pn::Address{}).port; }

  // Takes the tracker's connection up to its first statement; false when
  // it did not come as expected.
  bool LetInAndHold(std::string& why) {
    connection_ = pn::AcceptWithin(listener_, 30000);
    if (!connection_.IsOpen()) return Fail(why, "no connection");
    // Requests for encryption are declined; then the start-up message.
    for (;;) {
      std::string head;
      if (!Read(8, head)) return Fail(why, "no start-up message");
      const std::uint32_t length = Be32(head, 0), code = Be32(head, 4);
      if (code == 80877103 || code == 80877104) {
        if (!pn::SendAll(connection_, "N", 5000)) return Fail(why, "cannot decline encryption");
        continue;
      }
      std::string rest;
      if (code != 0x00030000 || length < 8 || length > 10000 || !Read(length - 8, rest))
        return Fail(why, "not a protocol 3 start-up");
      break;
    }
    std::string welcome = Message('R', std::string("\0\0\0\0", 4));
    welcome += Message('S', std::string("server_version\0" "15.0\0", 20));
    welcome += Message('S', std::string("client_encoding\0" "UTF8\0", 21));
    welcome += Message('S', std::string("standard_conforming_strings\0" "on\0", 31));
    welcome += Message('Z', "I");
    if (!pn::SendAll(connection_, welcome, 5000)) return Fail(why, "cannot send the welcome");
    std::string query, text;
    if (!Read(5, query) || query[0] != 'Q') return Fail(why, "no statement");
    const std::uint32_t length = Be32(query, 1);
    if (length < 4 || length > 100000 || !Read(length - 4, text)) return Fail(why, "a statement cut short");
    return true;
  }
  // The tracker's side has neither closed the connection nor sent more:
  // it still waits for the answer.
  bool StillHeld() {
    char byte;
    return pn::RecvWithin(connection_, &byte, 1, 0) < 0;
  }
  void Drop() {
    connection_.Close();
    listener_.Close();
  }

 private:
  static std::uint32_t Be32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
  }
  static std::string Message(char type, const std::string& body) {
    const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 4);
    std::string m(1, type);
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>((n >> shift) & 0xFF));
    return m + body;
  }
  bool Read(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      char buffer[4096];
      const std::int64_t got = pn::RecvWithin(connection_, buffer, std::min(sizeof buffer, n - out.size()), 30000);
      if (got <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  static bool Fail(std::string& why, const char* what) {
    why = what;
    return false;
  }

  pn::Socket listener_;
  pn::Socket connection_;
};

// While the database does not answer, the members are answered all the same
// and their rows wait, which the tracker tells when it lasts; when the
// connection breaks the rows wait with the reason.
TEST(TrackerStatsPostgres, ADatabaseThatNeverAnswersHoldsNothingUp) {
  FrozenServer frozen;
  ASSERT_NE(frozen.port(), 0);
  TrackerChild tracker(KESTRA_BIN_DIR,
                       {"--stats", "postgresql://kestra@127.0.0.1:" + std::to_string(frozen.port()) + "/stats"});
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  const pn::Address at = TrackerAddress(tracker);
  UdpTestPeer peer;
  const std::vector<Member> first = LogIn(peer, at, 1, 0x66);
  ASSERT_EQ(first.size(), 1u);
  peer.Send(StatsOf(first[0], 4, 1024, 0), at);
  std::string why;
  ASSERT_TRUE(frozen.LetInAndHold(why)) << why;
  // The tracker's writer now waits for an answer that does not come.
  const std::vector<Member> later = LogIn(peer, at, 3, 0x66);
  EXPECT_EQ(later.size(), 3u) << tracker.Output();
  for (const Member& m : later) peer.Send(StatsOf(m, 4, 1024, 0), at);
  EXPECT_TRUE(Settled(peer, at, later.back()));
  EXPECT_TRUE(frozen.StillHeld());
  EXPECT_EQ(tracker.Output().find("stats stored"), std::string::npos);
  // A batch away for long is told, and still waits.
  EXPECT_TRUE(test::WaitUntil([&] { return tracker.Output().find("stats not written (4 waiting, 0 dropped): no answer "
                                                                 "from the database for ") != std::string::npos; },
                              kStoredWaitMs, 20))
      << tracker.Output();
  EXPECT_TRUE(frozen.StillHeld());
  // The server goes: the batch fails and every row waits.
  frozen.Drop();
  EXPECT_TRUE(test::WaitUntil([&] { return tracker.Output().find("stats not written (4 waiting, 0 dropped): ") !=
                                           std::string::npos; }, kStoredWaitMs, 20))
      << tracker.Output();
}

TEST(TrackerStatsPostgres, APasswordInTheUrlIsRefusedAndNeverShown) {
  const std::string secret = "s3cr3t-word";
  const std::vector<std::string> urls = {"postgresql://kestra:" + secret + "@127.0.0.1:5432/postgres",
                                         "postgresql://:" + secret + "@127.0.0.1:5432/postgres",
                                         "postgresql://kestra:" + secret + "@127.0.0.1/no-port"};
  for (const std::string& url : urls) {
    const test::SplitRun serve = test::RunProgramSplit({kTool, "--bind", "127.0.0.1", "--port", "0", "--stats", url});
    EXPECT_EQ(serve.exit_code, std::optional<int>(2)) << url;
    EXPECT_NE(serve.err.find("a password in the URL is refused"), std::string::npos) << serve.err;
    EXPECT_EQ((serve.out + serve.err).find(secret), std::string::npos) << serve.err;
    const test::SplitRun report = test::RunProgramSplit({kTool, "report", url});
    EXPECT_EQ(report.exit_code, std::optional<int>(1)) << url;
    EXPECT_NE(report.err.find("a password in the URL is refused"), std::string::npos) << report.err;
    EXPECT_EQ((report.out + report.err).find(secret), std::string::npos) << report.err;
  }
  // A server that is not there: the report says so and fails.
  const std::string nowhere = "postgresql://kestra@127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/stats";
  const test::SplitRun away = test::RunProgramSplit({kTool, "report", nowhere});
  EXPECT_EQ(away.exit_code, std::optional<int>(1));
  EXPECT_NE(away.err.find("kestra-tracker: cannot read the database: "), std::string::npos) << away.err;
  EXPECT_EQ(away.out, "");
  // Other schemes are not taken for file names.
  const test::SplitRun other = test::RunProgramSplit({kTool, "--bind", "127.0.0.1", "--port", "0", "--stats",
                                                      "mysql://kestra@127.0.0.1:3306/stats"});
  EXPECT_EQ(other.exit_code, std::optional<int>(2));
  EXPECT_NE(other.err.find("expected postgresql://[USER@]HOST:PORT/DBNAME"), std::string::npos) << other.err;
}

// A database no tracker has written to yet (the table comes with the first
// row) has no downloads to report; a database that is not there is an error.
TEST(TrackerStatsPostgres, AFreshDatabaseReportsNoDownloads) {
  PostgresServer server;
  const test::SplitRun fresh = test::RunProgramSplit({kTool, "report", server.Url()});
  EXPECT_EQ(fresh.exit_code, std::optional<int>(0)) << fresh.err;
  EXPECT_EQ(fresh.out, "no downloads recorded\n");
  EXPECT_EQ(fresh.err, "");
  const test::SplitRun missing = test::RunProgramSplit({kTool, "report", server.Url("no_such_database")});
  EXPECT_EQ(missing.exit_code, std::optional<int>(1));
  EXPECT_NE(missing.err.find("kestra-tracker: cannot read the database: "), std::string::npos) << missing.err;
  EXPECT_EQ(missing.out, "");
}

// The password the tracker's credentials give reaches the server; a wrong
// one keeps the rows waiting with the server's reason.
TEST(TrackerStatsPostgres, ThePasswordGivenToTheSinkIsTheOneUsed) {
  test::PostgresOptions options;
  options.password = "pw-of-the-test";
  PostgresServer server(options);
  PostgresTarget target;
  std::string why;
  ASSERT_EQ(ParsePostgresUrl(server.Url(), target, why), UrlProblem::kNone) << why;
  StatsRow row;
  row.task = "t";
  row.end_state = "Finish";
  row.begin_state = "Begin";
  row.peer_bytes = 1;
  {
    PostgresStatsSink wrong(target, std::string("not-it"));
    wrong.Append(row);
    EXPECT_FALSE(wrong.Drain(30000));
    EXPECT_NE(wrong.error().find("password authentication failed"), std::string::npos) << wrong.error();
    EXPECT_EQ(wrong.pending(), 1u);
  }
  PostgresStatsSink right(target, options.password);
  right.Append(row);
  right.Append(row);
  EXPECT_TRUE(right.Drain(30000)) << right.error();
  EXPECT_EQ(right.pending(), 0u);
  std::vector<StatsRow> rows;
  EXPECT_FALSE(ReadPostgresRows(target, std::string("not-it"), "", rows, why));
  ASSERT_TRUE(ReadPostgresRows(target, options.password, "t", rows, why)) << why;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].end_state, "Finish");
  EXPECT_EQ(rows[1].peer_bytes, 1u);
}

}  // namespace
}  // namespace kestra::tracker
