// kestra-tracker as the operators run it, a real process on loopback: its
// counters and health over HTTP moved by exactly the datagrams sent, hostile
// HTTP requests refused while the tracker goes on, SIGTERM writing the
// waiting statistics rows, credentials refused from a file others can
// read, and two processes sharing one port.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/p2p/stats_message.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_test_peer.h"
#include "tests/support/wait_until.h"
#include "tools/tracker/limits.h"

namespace {

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;
using kestra::test::TempDir;
using kestra::test::UdpTestPeer;
using kestra::test::WaitUntil;

const std::string kTool = std::string(KESTRA_BIN_DIR) + "/kestra-tracker";

// The port printed after the prefix ("listening on 127.0.0.1:"), 0 when none.
std::uint16_t PortAfter(const std::string& out, const std::string& prefix) {
  const auto at = out.find(prefix);
  if (at == std::string::npos || out.find('\n', at) == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(out.c_str() + at + prefix.size()));
}

// kestra-tracker on loopback with the given arguments after --bind; its
// output in a file.
class Tracker {
 public:
  // Starts the tracker and polls its output file until the UDP port (and, with --metrics, the HTTP
  // port) has been printed. It stops polling early if the process could not start or has already
  // died, leaving the port at 0.
  explicit Tracker(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    // The loopback bind always comes first, so every test's own arguments follow it and cannot
    // omit it.
    std::vector<std::string> argv = {kTool, "--bind", "127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::StartOptions options;
    options.output_file = dir_ / "out";
    options.error_file = dir_ / "err";
    options.environment = environment;
    // Only an exact "--metrics" word makes the constructor also wait for the metrics line;
    // "--metrics=..." would not.
    const bool metrics = std::find(args.begin(), args.end(), "--metrics") != args.end();
    pid_ = platform::process::Start(argv, options);
    WaitUntil([&] {
      // Returning true here ends the wait at once for a dead or unstarted process, so started() is
      // false and callers can read Exit() and Errors() instead of waiting out the timeout.
      if (!pid_ || !platform::process::IsAlive(*pid_)) return true;
      const std::string out = Output();
      // The whole output is parsed again on each poll, since both lines may arrive in either order
      // across polls.
      udp_.port = PortAfter(out, "listening on 127.0.0.1:");
      if (metrics) http_.port = PortAfter(out, "metrics on 127.0.0.1:");
      return udp_.port != 0 && (!metrics || http_.port != 0);
    });
  }
  ~Tracker() {
    // A process whose exit code was already collected is not killed again; otherwise it is killed
    // and reaped (up to 5000 ms) so no tracker outlives its test.
    if (pid_ && !exit_code_) {
      platform::process::Kill(*pid_);
      platform::process::Wait(*pid_, 5000);
    }
  }
  // Only the UDP port is checked; tests using metrics check http().port separately.
  bool started() const { return pid_ && udp_.port != 0; }
  const pn::Address& udp() const { return udp_; }
  const pn::Address& http() const { return http_; }
  std::string Output() const { return dir_.Read("out"); }
  std::string Errors() const { return dir_.Read("err"); }
  bool Printed(const std::string& text) const {
    // Polls until the text appears; false means WaitUntil gave up, which tests turn into a failure
    // that shows the output.
    return WaitUntil([&] { return Output().find(text) != std::string::npos; });
  }
  bool RequestStop() const { return pid_ && platform::process::RequestStop(*pid_); }
  // The exit code once it ended.
  std::optional<int> Exit() {
    // The exit code is cached, so repeated calls do not wait again and the destructor skips the
    // kill; if Wait returns nothing within the default wait, the destructor still kills the
    // process.
    if (pid_ && !exit_code_) exit_code_ = platform::process::Wait(*pid_, kestra::test::kDefaultWaitMs);
    return exit_code_;
  }

 private:
  TempDir dir_;
  std::optional<platform::process::Pid> pid_;
  std::optional<int> exit_code_;
  // Port 0 means "not yet printed"; the constructor fills both ports from the output.
  pn::Address udp_{pn::kLoopbackIpv4, 0};
  pn::Address http_{pn::kLoopbackIpv4, 0};
};

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string body;
};

// Sends the bytes as they are and reads the answer to its end.
HttpResult Exchange(const pn::Address& to, const std::string& request) {
  // Each call uses a fresh connection and sends the request bytes unchanged, so malformed requests
  // reach the server exactly as written.
  pn::Socket s = pn::ConnectTcp(to, 5000);
  if (!s.IsOpen() || !pn::SendAll(s, request, 5000)) return {};
  std::string in;
  char buffer[4096];
  for (;;) {
    const std::int64_t n = pn::RecvWithin(s, buffer, sizeof buffer, 5000);
    // Reading ends only when the server closes, an error occurs, or 5000 ms pass in silence, so
    // the result holds everything the server sent before closing.
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  HttpResult r;
  // Anything not starting with an HTTP/1.1 status line, including an empty read, leaves status 0.
  if (in.rfind("HTTP/1.1 ", 0) != 0) return r;
  // 9 is the length of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" yields 404.
  r.status = std::atoi(in.c_str() + 9);
  const auto body = in.find("\r\n\r\n");
  // The body is everything after the first blank line, taken raw, with no length or chunk
  // handling.
  if (body != std::string::npos) r.body = in.substr(body + 4);
  return r;
}

HttpResult Get(const pn::Address& to, const std::string& path) {
  // No Connection header is sent; the read loop in Exchange relies on the server closing after its
  // one answer.
  return Exchange(to, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of one sample ("name{label=\"v\"}") in a scrape; nullopt when absent.
std::optional<std::uint64_t> Sample(const std::string& text, const std::string& series) {
  // The trailing space keeps a series from matching a longer name that shares its start, e.g.
  // "kestra_tracker_members" against "kestra_tracker_members_x 5".
  const std::string start = series + " ";
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    // When no newline follows, end is npos and substr takes the rest of the text as the last line.
    const std::string line = text.substr(at, end - at);
    // Only a line that starts with the series is taken, so a "# HELP" or "# TYPE" comment that
    // names it does not match; "kestra_tracker_members 3" gives 3.
    if (line.rfind(start, 0) == 0) return std::strtoull(line.c_str() + start.size(), nullptr, 10);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// A client logging in to the tracker; its datagrams come from its own port.
struct Member {
  // Every byte of the digest is set to the swarm number, so members built with the same number
  // share one swarm.
  explicit Member(const pn::Address& tracker, std::uint8_t swarm = 1) : tracker(tracker) { digest.fill(swarm); }
  // The answer's type (0: none) and sender.
  std::uint32_t Login(pn::Address* from = nullptr) {
    tm::Login m;
    // uid -1 and token 0 in the header make this a fresh login rather than a repeat of an earlier
    // one.
    m.header = tm::MakeHeader(tm::kLogin, 0, -1, 0);
    m.tcp_ip = pn::kLoopbackIpv4;
    m.tcp_port = 30000;
    m.listen_port = 30000;
    m.digest = digest;
    peer.Send(tm::EncodeLogin(m), tracker);
    // Waits for a single reply for up to 5000 ms; the sender is written to *from when it is given,
    // which the shared-port test uses.
    auto d = peer.ReceiveWithin(5000, from);
    if (!d) return 0;
    auto ack = tm::DecodeLoginAck(*d);
    // Only an ack with result 0 counts as accepted; its uid and token are kept for later Send
    // calls and for StatsOf.
    if (ack && ack->result == 0) {
      uid = ack->uid;
      token = ack->token;
      return tm::kLoginAck;
    }
    // Any other reply is reported by its header type (for example a refusal), and an unreadable
    // one as 0.
    const auto header = tm::DecodeHeader(*d);
    return header ? header->type : 0;
  }
  void Send(std::uint32_t type, std::uint32_t with_token) {
    // The token is passed in separately so a test can send a wrong one on purpose, e.g. token + 1
    // to be dropped as not_the_member.
    peer.Send(tm::EncodeHeaderOnly(tm::MakeHeader(type, 1, uid, with_token)), tracker);
  }
  std::string Line(const char* type) const {
    return std::string("recv ") + type + " from " + peer.address().ToString() + " uid=" + std::to_string(uid);
  }

  UdpTestPeer peer;
  pn::Address tracker;
  tm::Digest digest{};
  std::int32_t uid = -1;
  std::uint32_t token = 0;
};

TEST(TrackerOperations, MetricsCountExactlyWhatWasSent) {
  Tracker tracker({"--port", "0", "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(tracker.started()) << tracker.Output() << tracker.Errors();
  ASSERT_NE(tracker.http().port, 0) << tracker.Output();
  const HttpResult before = Get(tracker.http(), "/metrics");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(Sample(before.body, "kestra_tracker_datagrams_received_total{type=\"Login\"}"), 0u) << before.body;
  EXPECT_EQ(Sample(before.body, "kestra_tracker_members"), 0u);

  // Three members, two lists asked for, one heartbeat; then three datagrams
  // without effect: no header, a wrong token, a uid nobody has.
  Member a(tracker.udp()), b(tracker.udp()), c(tracker.udp());
  // Three logins account for Login 3 and LoginAck 3 in the expected totals.
  for (Member* m : {&a, &b, &c}) ASSERT_EQ(m->Login(), tm::kLoginAck);
  a.Send(tm::kRequestPeerInfo, a.token);
  b.Send(tm::kRequestPeerInfo, b.token);
  // Waiting for both peer lists makes sure the two NewPeers answers have been sent before the
  // scrape.
  ASSERT_TRUE(a.peer.ReceiveWithin(5000));
  ASSERT_TRUE(b.peer.ReceiveWithin(5000));
  c.Send(tm::kHeartbeat, c.token);
  // Three bytes have no readable header: counted as type "other" and dropped as "unreadable".
  c.peer.Send("abc", tracker.udp());
  // A correct uid with a wrong token is counted as a Heartbeat but dropped as not_the_member,
  // making two Heartbeats in all.
  a.Send(tm::kHeartbeat, a.token + 1);
  Member stranger(tracker.udp());
  stranger.uid = 999999;
  stranger.Send(tm::kLogout, 1);
  // The last datagram's log line is awaited, so the counters are scraped only after the tracker
  // has handled it.
  ASSERT_TRUE(tracker.Printed(stranger.Line("Logout") + " dropped\n"));

  // Each dropped datagram is still counted as received by its type, and none was malformed, so
  // that reason stays at 0.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"kestra_tracker_datagrams_received_total{type=\"Login\"}", 3},
      {"kestra_tracker_datagrams_received_total{type=\"RequestPeerInfo\"}", 2},
      {"kestra_tracker_datagrams_received_total{type=\"Heartbeat\"}", 2},
      {"kestra_tracker_datagrams_received_total{type=\"Logout\"}", 1},
      {"kestra_tracker_datagrams_received_total{type=\"ReportPercent\"}", 0},
      {"kestra_tracker_datagrams_received_total{type=\"other\"}", 1},
      {"kestra_tracker_answers_sent_total{type=\"LoginAck\"}", 3},
      {"kestra_tracker_answers_sent_total{type=\"NewPeers\"}", 2},
      {"kestra_tracker_answers_sent_total{type=\"LoginRefuse\"}", 0},
      {"kestra_tracker_datagrams_dropped_total{reason=\"unreadable\"}", 1},
      {"kestra_tracker_datagrams_dropped_total{reason=\"not_the_member\"}", 1},
      {"kestra_tracker_datagrams_dropped_total{reason=\"unknown_member\"}", 1},
      {"kestra_tracker_datagrams_dropped_total{reason=\"malformed\"}", 0},
      {"kestra_tracker_members", 3},
      {"kestra_tracker_stats_rows_waiting", 0},
  };
  // The members gauge follows at the loop's next tick.
  std::string scraped;
  // The counters move per datagram, but the gauge may lag, so the scrape is repeated until it
  // shows 3 before all series are compared.
  const bool settled = WaitUntil([&] {
    scraped = Get(tracker.http(), "/metrics").body;
    return Sample(scraped, "kestra_tracker_members") == 3u;
  });
  EXPECT_TRUE(settled) << scraped;
  for (const auto& [series, value] : expected) EXPECT_EQ(Sample(scraped, series), value) << series << "\n" << scraped;

  const HttpResult health = Get(tracker.http(), "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

TEST(TrackerOperations, BadHttpRequestsAreRefusedAndTheTrackerGoesOn) {
  Tracker tracker({"--port", "0", "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(tracker.started()) << tracker.Output() << tracker.Errors();
  // A client that connects and says nothing holds no one else up.
  pn::Socket silent = pn::ConnectTcp(tracker.http(), 5000);
  ASSERT_TRUE(silent.IsOpen());
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12), 400},
      {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", 404},
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"a body", "GET /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 400},
      {"oversized head", "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(3 * kestra::tracker::kMaxRequestHeadBytes, 'x') + "\r\n\r\n", 431},
      {"no end of head in time", "GET /metrics HTTP/1.1\r\n", 408},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(tracker.http(), c.request).status, c.status) << c.name;
  EXPECT_EQ(Get(tracker.http(), "/metrics").status, 200);
  Member m(tracker.udp());
  EXPECT_EQ(m.Login(), tm::kLoginAck);
  // The log line shows uid=-1 because it echoes the login header, which carries -1.
  EXPECT_TRUE(tracker.Printed("recv Login from " + m.peer.address().ToString() + " uid=-1\n"));
  // The silent client was told it was too slow and closed at its deadline.
  std::string late;
  char buffer[512];
  // Reads what the server sends the silent client until it closes, allowing up to the default wait
  // per read.
  for (std::int64_t n; (n = pn::RecvWithin(silent, buffer, sizeof buffer, kestra::test::kDefaultWaitMs)) > 0;)
    late.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(late.rfind("HTTP/1.1 408 ", 0), 0u) << late;
  EXPECT_EQ(Get(tracker.http(), "/health").status, 200);
}

// Download statistics of one member, as its core sends them.
std::string StatsOf(const Member& m) {
  tm::DownloadStats s;
  // The member's uid and token in the header make the tracker take the row as this member's.
  s.header = tm::MakeHeader(tm::kDownloadStats, 2, m.uid, m.token);
  s.end_state = 4;
  s.start_time = 1700000000;
  s.end_time = 1700000030;
  s.http_bytes = 4096;
  return tm::EncodeDownloadStats(s);
}

// The test holds the database's lock, as another program could, while two
// members report; SIGTERM comes while the rows wait.
TEST(TrackerOperations, StopWritesTheWaitingStatisticsRows) {
  struct Case {
    const char* name;
    bool release_after_stop;
    const char* stopped;
  } cases[] = {
      {"lock released while stopping", true, "stopped: statistics rows written 2, not written 0, dropped before 0\n"},
      {"lock kept: given up in time", false, "stopped: statistics rows written 0, not written 2, dropped before 0: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db_path = dir / "stats.sqlite";
    sqlite3* lock = nullptr;
    // The test's own connection takes an exclusive transaction, so the tracker cannot write and
    // its rows must wait in memory.
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Tracker tracker({"--port", "0", "--stats", db_path});
    ASSERT_TRUE(tracker.started()) << c.name;
    Member a(tracker.udp()), b(tracker.udp());
    ASSERT_EQ(a.Login(), tm::kLoginAck);
    ASSERT_EQ(b.Login(), tm::kLoginAck);
    a.peer.Send(StatsOf(a), tracker.udp());
    b.peer.Send(StatsOf(b), tracker.udp());
    // Both rows must be waiting before the stop request, so the stop has exactly two rows to
    // write.
    ASSERT_TRUE(tracker.Printed("stats not written (2 waiting, 0 dropped)")) << c.name << tracker.Output();

    ASSERT_TRUE(tracker.RequestStop());
    ASSERT_TRUE(tracker.Printed("stopping: writing 2 waiting statistics rows\n")) << c.name << tracker.Output();
    // The lock is released only after the tracker has announced that it is writing, so the stop
    // path itself must retry and succeed.
    if (c.release_after_stop) {
      sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(lock);
      lock = nullptr;
    }
    // The exit code is 0 whether or not the rows were written.
    EXPECT_EQ(tracker.Exit(), std::optional<int>(0)) << c.name;
    // In the held-lock case, the expected text ends with ": ", so only the start of that line is
    // matched and whatever follows is ignored.
    EXPECT_NE(tracker.Output().find(c.stopped), std::string::npos) << c.name << "\n" << tracker.Output();
    // With the lock still held nothing was written, so the lock is released and the report step is
    // skipped.
    if (lock != nullptr) {
      sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(lock);
      continue;
    }
    const kestra::test::ProgramRun shown = kestra::test::RunProgram({kTool, "report", db_path}, dir.path());
    EXPECT_EQ(shown.exit_code, std::optional<int>(0)) << shown.output;
    // The report counts both rows, and counts them as Finish.
    EXPECT_NE(shown.output.find("  downloads: 2 (Finish 2)\n"), std::string::npos) << shown.output;
  }
}

TEST(TrackerOperations, TermSignalEndsCleanlyWithOrWithoutStatistics) {
  // The empty string means a run without --stats, checked through its first character.
  for (const char* with_stats : {"", "stats.sqlite"}) {
    TempDir dir;
    std::vector<std::string> args = {"--port", "0", "--metrics", "127.0.0.1:0"};
    if (*with_stats != '\0') args.insert(args.end(), {"--stats", dir / with_stats});
    Tracker tracker(args);
    ASSERT_TRUE(tracker.started());
    Member m(tracker.udp());
    ASSERT_EQ(m.Login(), tm::kLoginAck);
    ASSERT_TRUE(tracker.RequestStop());
    EXPECT_EQ(tracker.Exit(), std::optional<int>(0)) << with_stats;
    const std::string out = tracker.Output();
    // Without statistics, the stop line carries no row counts.
    EXPECT_NE(out.find(*with_stats ? "stopped: statistics rows written 0, not written 0, dropped before 0\n" : "stopped\n"),
              std::string::npos)
        << out;
    // Nothing is served once it ended.
    EXPECT_FALSE(pn::ConnectTcp(tracker.http(), 2000).IsOpen());
  }
}

TEST(TrackerOperations, PasswordsNeverFromAFileOthersCanRead) {
  TempDir dir;
  dir.Write("credentials", "redis-password=secret-one\npostgres-password=secret-two\n");
  namespace fs = std::filesystem;
  // Adding read permission for others is enough to make the tracker refuse the file and exit with
  // code 1.
  fs::permissions(dir / "credentials", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const kestra::test::SplitRun refused =
      kestra::test::RunProgramSplit({kTool, "--bind", "127.0.0.1", "--port", "0", "--credentials", dir / "credentials"});
  EXPECT_EQ(refused.exit_code, std::optional<int>(1));
  EXPECT_NE(refused.err.find("kestra-tracker: credentials: " + dir / "credentials" +
                             ": other users may read or write it; allow its owner alone"),
            std::string::npos)
      << refused.err;
  // The refusal must not echo any password from the file.
  EXPECT_EQ(refused.err.find("secret"), std::string::npos);
  EXPECT_EQ(refused.out.find("listening on"), std::string::npos);

  // The owner's alone: taken, and the tracker serves.
  fs::permissions(dir / "credentials", fs::perms::owner_read | fs::perms::owner_write);
  // With the file readable by its owner alone, a password from the environment alongside it still
  // lets the tracker start.
  Tracker tracker({"--port", "0", "--credentials", dir / "credentials"},
                  {"KESTRA_TRACKER_REDIS_PASSWORD=from-environment"});
  ASSERT_TRUE(tracker.started()) << tracker.Errors();
  Member m(tracker.udp());
  EXPECT_EQ(m.Login(), tm::kLoginAck);
  // A bad password in the environment stops it before it listens.
  const kestra::test::SplitRun bad_environment = [] {
    // The constructor returns once the process has died, so Exit() collects its code without
    // waiting the full time.
    Tracker t({"--port", "0"}, {"KESTRA_TRACKER_POSTGRES_PASSWORD=a\tb"});
    kestra::test::SplitRun run;
    run.exit_code = t.Exit();
    run.err = t.Errors();
    run.out = t.Output();
    return run;
  }();
  EXPECT_EQ(bad_environment.exit_code, std::optional<int>(1));
  EXPECT_NE(bad_environment.err.find("KESTRA_TRACKER_POSTGRES_PASSWORD holds a control character"), std::string::npos)
      << bad_environment.err;
}

TEST(TrackerOperations, BadOperatorArgumentsAreRefused) {
  // Each of these must be rejected with usage text and exit code 2: a missing port or host, a host
  // name, a port above 65535, a missing or empty value, and a repeated flag.
  const char* usage_cases[] = {
      "--metrics 127.0.0.1",        "--metrics localhost:9469", "--metrics 127.0.0.1:70000",
      "--metrics :9469",            "--credentials",            "--credentials \"\"",
      "--reuse-port --reuse-port",  "--metrics 127.0.0.1:0 --metrics 127.0.0.1:0",
  };
  for (const char* args : usage_cases) {
    std::vector<std::string> argv = {kTool, "--bind", "127.0.0.1", "--port", "0"};
    // The command-line splitter honours quotes, so "\"\"" becomes one empty argument rather than
    // none.
    for (std::string& word : platform::process::SplitCommandLine(args)) argv.push_back(std::move(word));
    const kestra::test::SplitRun run = kestra::test::RunProgramSplit(argv);
    EXPECT_EQ(run.exit_code, std::optional<int>(2)) << args;
    EXPECT_NE(run.err.find("usage: kestra-tracker"), std::string::npos) << args;
  }
  // A metrics port another program holds: said, and no tracker left running.
  pn::Socket holder = pn::ListenTcp(pn::Address{pn::kLoopbackIpv4, 0});
  ASSERT_TRUE(holder.IsOpen());
  const std::string taken = holder.LocalAddress()->ToString();
  const kestra::test::SplitRun run =
      kestra::test::RunProgramSplit({kTool, "--bind", "127.0.0.1", "--port", "0", "--metrics", taken});
  EXPECT_EQ(run.exit_code, std::optional<int>(1));
  EXPECT_NE(run.err.find("kestra-tracker: cannot serve metrics on " + taken), std::string::npos) << run.err;
}

// SO_REUSEPORT: both processes bound to one port; the system spreads the
// members (one source port each) between them, and every answer comes from
// the shared address.
TEST(TrackerOperations, TwoTrackersShareOnePort) {
  Tracker first({"--port", "0", "--reuse-port"});
  ASSERT_TRUE(first.started()) << first.Errors();
  const std::string port = std::to_string(first.udp().port);
  {
    // Bound in its own scope, so the refused tracker's destructor runs before the second tracker
    // starts.
    Tracker refused({"--port", port});
    EXPECT_EQ(refused.Exit(), std::optional<int>(1)) << "a second tracker without --reuse-port";
    EXPECT_NE(refused.Errors().find("cannot bind 127.0.0.1:" + port), std::string::npos) << refused.Errors();
  }
  Tracker second({"--port", port, "--reuse-port"});
  ASSERT_TRUE(second.started()) << second.Errors();
  // Binding must succeed on exactly the first tracker's address.
  EXPECT_EQ(second.udp(), first.udp());

  constexpr int kMembers = 48;
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < kMembers; ++i) {
    // Each Member has its own UdpTestPeer and so its own source port, which is what lets the
    // system spread logins across both processes.
    members.push_back(std::make_unique<Member>(first.udp()));
    pn::Address from;
    ASSERT_EQ(members.back()->Login(&from), tm::kLoginAck) << i;
    // Whichever process handles a login, the answer must come from the shared address.
    EXPECT_EQ(from, first.udp());
  }
  auto logins = [](const Tracker& t) {
    const std::string out = t.Output();
    int n = 0;
    // Counts every occurrence of the prefix, stepping one character past each match.
    for (auto at = out.find("recv Login from "); at != std::string::npos; at = out.find("recv Login from ", at + 1)) ++n;
    return n;
  };
  EXPECT_GT(logins(first), 0);
  EXPECT_GT(logins(second), 0);
  // The sum shows each login was handled by exactly one process.
  EXPECT_EQ(logins(first) + logins(second), kMembers);
}

}  // namespace
