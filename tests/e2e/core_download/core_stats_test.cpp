// The download statistics end to end: two real cores and kestra-tracker
// --stats on loopback. A seeder holds the task; a leecher whose CDN refuses
// every request takes every block from it. The leecher's message 110 reaches
// the tracker's database, and "kestra-tracker report" shows the bytes from
// peers and from the CDN; its statistics query and its report reach the
// listeners standing for the studio's endpoints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/protocol/protocol.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/program_run.h"
#include "tests/support/real_core.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"
#include "tests/support/wait_until.h"

namespace kestra::e2e {
namespace {

using namespace kestra::test;  // NOLINT: the shared fixtures of the core

constexpr char kDeadCdn[] = "http://127.0.0.1:1/task";

std::vector<std::string> PeerArgs(const TempDir& work, const std::string& http_url) {
  return {"-Dir", work / "dl", "-HttpUrl", http_url, "-Torrent", "task.torrent", "-DownloadLimit", "4000000",
          "-UploadLimit", "4000000", "-LocalIp", "127.0.0.1", "-HttpReport", "1"};
}

// The statistics endpoints of both cores point at our listeners.
class StatEndpointsOverride {
 public:
  StatEndpointsOverride(const std::string& query, const std::string& report) {
    setenv("KESTRA_STATS_QUERY_URL", query.c_str(), 1);
    setenv("KESTRA_REPORT_URL", report.c_str(), 1);
  }
  ~StatEndpointsOverride() {
    unsetenv("KESTRA_STATS_QUERY_URL");
    unsetenv("KESTRA_REPORT_URL");
  }
};

std::string Ok() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"; }

TEST(CoreStats, TheLeechersStatisticsReachTheTrackerDatabaseAndTheEndpoints) {
  TempDir seed_work, leech_work, www, db_dir;
  const std::string db = db_dir / "stats.sqlite";
  TrackerChild tracker(KESTRA_BIN_DIR, {"--stats", db});
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  ScriptServer query(Script::Answer(Ok()));
  ScriptServer report(Script::Answer(Ok()));
  StatEndpointsOverride endpoints(query.Url("/query"),
                                  "http://tester1:0123456789abcde@127.0.0.1:" + report.port_text() + "/update.php");

  const TaskFiles task = MakeFiles({{"data/a.pak", 1536 * 1024 + 5}, {"readme.txt", 1200}}, 33);
  LoggedNginx server(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), 262144, {std::string(kDeadCdn) + "<1>"}, why, {tracker.Address()})) << why;
  for (const auto& [name, content] : task.files) {
    const std::filesystem::path path = std::filesystem::path(seed_work / "dl") / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  Core seeder(seed_work.path());
  ASSERT_TRUE(seeder.Start(PeerArgs(seed_work, server.Url("/task"))));
  ASSERT_TRUE(seeder.WaitState(protocol::kDownloadCompleted));
  Core leecher(leech_work.path());
  ASSERT_TRUE(leecher.Start(PeerArgs(leech_work, server.Url("/task"))));
  ASSERT_TRUE(leecher.WaitState(protocol::kDownloadCompleted)) << tracker.Output();
  // The leecher reports at completion.
  const std::string total = std::to_string(task.Total());
  const std::string bytes_line = "  bytes: peers " + total + ", CDN 0, from peers 100.0%\n";
  ProgramRun shown;
  auto report_shows_bytes = [&] {
    shown = RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-tracker", "report", db}, db_dir.path());
    return shown.output.find(bytes_line) != std::string::npos;
  };
  // Every byte came from the seeder, none from the CDN; the seeder, complete
  // from the start, adds a download of no bytes when its report got through.
  EXPECT_TRUE(WaitUntil(report_shows_bytes, 30000, 200)) << shown.output << tracker.Output();
  EXPECT_EQ(shown.exit_code, std::optional<int>(0)) << shown.output;
  std::printf("%s", shown.output.c_str());
  // The tracker says so once its commit is done, which can come just after
  // the report could read the row.
  EXPECT_TRUE(WaitUntil([&] { return tracker.Output().find("stats stored") != std::string::npos; }, 10000, 50))
      << tracker.Output();
  leecher.Send("quit");
  EXPECT_EQ(leecher.Wait(60000), std::optional<int>(0));
  seeder.Send("quit");
  EXPECT_EQ(seeder.Wait(60000), std::optional<int>(0));

  EXPECT_NE(shown.output.find("Finish"), std::string::npos) << shown.output;
  EXPECT_EQ(shown.output.find("Fail"), std::string::npos) << shown.output;
  const std::string task_line = shown.output.substr(0, shown.output.find('\n'));
  ASSERT_EQ(task_line.rfind("task ", 0), 0u) << shown.output;
  const ProgramRun one =
      RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-tracker", "report", db, "--task", task_line.substr(5)},
                 db_dir.path());
  EXPECT_EQ(one.output, shown.output);
  const ProgramRun none =
      RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-tracker", "report", db, "--task", "0000"}, db_dir.path());
  EXPECT_EQ(none.output, "no downloads recorded\n");

  // The leecher's statistics query and its report.
  bool leecher_query = false;
  for (const CapturedRequest& r : query.Requests()) {
    if (r.request_line.find("&p2p=" + total + "&http=0&") != std::string::npos &&
        r.request_line.find("&beginstate=Begin&endstate=Finish") != std::string::npos) {
      leecher_query = true;
    }
  }
  EXPECT_TRUE(leecher_query);
  bool leecher_report = false;
  for (const CapturedRequest& r : report.Requests()) {
    if (r.body.find("[P2P下载量(bytes)]\n" + total + "\n") != std::string::npos) leecher_report = true;
  }
  EXPECT_TRUE(leecher_report);
}

// The player's quit comes while the statistics query waits on a server that
// never answers (and the report endpoint would not answer either): the
// reports are given up and the core ends by its ordinary shutdown (states
// 16 and 17, code 0), not by the forced end that follows a shutdown too slow.
TEST(CoreStats, AQuitWhileTheEndpointsNeverAnswerEndsTheOrdinaryWay) {
  TempDir work, www;
  ScriptServer query(Script().ReadRequest().Hold());
  ScriptServer report(Script().ReadRequest().Hold());
  StatEndpointsOverride endpoints(query.Url("/query"),
                                  "http://tester1:0123456789abcde@127.0.0.1:" + report.port_text() + "/update.php");
  const TaskFiles task = MakeFiles({{"data/a.pak", 300 * 1024 + 7}, {"readme.txt", 1200}}, 41);
  LoggedNginx server(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), 65536, {server.Url("/task")}, why)) << why;

  Core core(work.path());
  ASSERT_TRUE(core.Start(PeerArgs(work, server.Url("/task"))));
  ASSERT_TRUE(core.WaitState(protocol::kDownloadCompleted));
  // The completion's query is on the silent server: the core waits for it.
  ASSERT_EQ(query.WaitForRequests(1, 60000).size(), 1u);
  core.Send("quit");
  EXPECT_TRUE(core.WaitState(protocol::kQuit)) << core.Output();
  EXPECT_EQ(core.Wait(60000), std::optional<int>(0));
  const std::string log = ReadFile(work / "p2p.log");
  EXPECT_NE(log.find("CMD_QUIT"), std::string::npos);
  EXPECT_EQ(log.find("shutdown took longer than"), std::string::npos) << "the forced end was taken";
  EXPECT_TRUE(report.Requests().empty());
}

}  // namespace
}  // namespace kestra::e2e
