// The statistics recorder against a scripted core (its host) and real
// loopback listeners standing for the statistics and report endpoints.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "downloader/net/http_requester.h"
#include "downloader/services/config_service.h"
#include "downloader/stats/report_cutoff.h"
#include "downloader/stats/stat_recorder.h"
#include "tests/support/script_server.h"
#include "tests/support/server_start.h"

namespace zelt {
namespace {

using kestra::test::CapturedRequest;
using kestra::test::Script;
using kestra::test::ScriptServer;

constexpr const char* kCredentials = "tester1:0123456789abcde";

class FakeHost : public IStatHost {
 public:
  StatTotals totals;
  std::int32_t state = kDownloading;
  bool report_enabled = true;
  std::int32_t mask = -1;
  int completions = 0;
  std::vector<tracker_msg::DownloadStats> sent;

  StatTotals Totals() override { return totals; }
  std::int32_t DownloadState() override { return state; }
  void CompleteDownload() override {
    ++completions;
    state = kDownloadCompleted;
  }
  bool ReportEnabled() override { return report_enabled; }
  std::int32_t ReportMask() override { return mask; }
  std::string TaskName() override { return "patch"; }
  void FillIdentity(StatSnapshot& s) override {
    s.task_name = "patch";
    s.version = 27233;
    s.uid = 42;
    s.local_address = "127.0.0.5";
    s.http_threads = 4;
    s.cdn = {0x7F000001};
  }
  bool SendToTracker(const tracker_msg::DownloadStats& m) override {
    // Through the wire form, as the tracker would read it.
    auto back = tracker_msg::DecodeDownloadStats(tracker_msg::EncodeDownloadStats(m));
    if (back) sent.push_back(*back);
    return true;
  }
  std::string BlockStates() override { return "a.pak\n55\n"; }
  std::vector<std::int32_t> StateHistory() override { return {0, 14}; }
  ReportEntries ConfigurationEntries() override { return {{"下载器版本", "27233"}}; }
  ReportEntries StatisticsEntries() override { return {{"用户ID", "42"}}; }
};

std::string Ok() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"; }

struct Rig {
  FakeHost host;
  ScriptServer query{Script::Answer(Ok())};
  ScriptServer report{Script::Answer(Ok())};
  std::uint32_t tick = 5000;
  std::int64_t wall = 1700000000;
  ReportOnce once;
  std::unique_ptr<StatRecorder> recorder;

  explicit Rig(ReportOnce* shared = nullptr) {
    StatRecorderOptions o;
    o.tick = [this] { return tick; };
    o.wall = [this] { return wall; };
    o.endpoints = {query.Url("/query"), "http://" + std::string(kCredentials) + "@127.0.0.1:" + report.port_text() +
                                            "/update.php"};
    o.once = shared != nullptr ? shared : &once;
    o.host_info = [] {
      platform::sysinfo::HostInfo h;
      h.dns = 0x7F000035;
      h.memory_mib = 2048;
      return h;
    };
    o.host = &host;
    recorder = std::make_unique<StatRecorder>(std::move(o));
  }
  void Start() { ASSERT_EQ(recorder->Start(), framework::kPhaseDone); }
  // One second passes and the recorder runs.
  void Second() {
    tick += 1000;
    wall += 1;
    recorder->Run();
  }
  std::vector<CapturedRequest> Posts() const { return report.Requests(); }
};

TEST(StatRecorder, BeginAndEndStatesReachTheTrackerAndTheQuery) {
  struct Case {
    const char* name;
    std::uint64_t complete_at_start;
    std::int32_t set_end;  // -1: none
    bool stop_only;        // no completion before Stop
    std::int32_t begin, end;
    std::int64_t completed_at;  // seconds after start; 0: not completed
    const char* query_part;
  } cases[] = {
      {"complete at start", 100, -1, false, kRunComplete, kRunFinish, 1, "&beginstate=Complete&endstate=Finish"},
      {"fresh, completed", 0, -1, false, kRunBegin, kRunFinish, 2, "&beginstate=Begin&endstate=Finish"},
      {"cancelled", 40, kRunCancel, true, kRunContinue, kRunCancel, 0, "&beginstate=Continue&endstate=Cancel"},
      {"restarted", 0, kRunRestart, true, kRunBegin, kRunRestart, 0, "&endstate=Restart"},
      {"no end state", 0, -1, true, kRunBegin, kRunFail, 0, "&endstate=Fail"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.host.totals.disk_total = 100;
    rig.host.totals.disk_complete = c.complete_at_start;
    rig.Start();
    rig.Second();
    if (!c.stop_only) {
      rig.host.totals.disk_complete = 100;
      rig.host.totals.http_bytes = 60;
      rig.host.totals.peer_bytes = 40;
      rig.Second();
      EXPECT_EQ(rig.host.completions, 1) << c.name;
    }
    if (c.set_end >= 0) rig.recorder->SetEnd(c.set_end, rig.wall);
    rig.wall += 5;
    rig.recorder->Stop();
    ASSERT_EQ(rig.host.sent.size(), 1u) << c.name;
    const tracker_msg::DownloadStats& m = rig.host.sent[0];
    EXPECT_EQ(m.begin_state, c.begin) << c.name;
    EXPECT_EQ(m.end_state, c.end) << c.name;
    EXPECT_EQ(m.start_time, 1700000000) << c.name;
    // A finished download ends when it completed; any other when reported.
    EXPECT_EQ(m.end_time, c.completed_at == 0 ? rig.wall : 1700000000 + c.completed_at) << c.name;
    EXPECT_EQ(m.dns, 0x7F000035u) << c.name;
    EXPECT_EQ(m.memory_mib, 2048) << c.name;
    const auto gets = rig.query.Requests();
    ASSERT_EQ(gets.size(), 1u) << c.name;
    EXPECT_NE(gets[0].request_line.find(c.query_part), std::string::npos) << c.name << ": " << gets[0].request_line;
  }
}

TEST(StatRecorder, CapturedQueryAndReportPost) {
  Rig rig;
  rig.host.totals.disk_total = 100;
  rig.Start();
  rig.host.totals = {.http_bytes = 3000, .peer_bytes = 1000, .disk_complete = 100, .disk_total = 100,
                     .verified_fraction = 1.0};
  rig.Second();
  const auto gets = rig.query.Requests();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].request_line,
            "GET /query?file=patch&version=27233&id=42&addr=127.0.0.5&dns=127.0.0.53&p2p=1000&http=3000"
            "&start=1700000000&end=1700000001&httpspeed=2kb/s&p2pspeed=0kb/s&percent=100.000000"
            "&beginstate=Begin&endstate=Finish&http0=127.0.0.1 HTTP/1.1");
  const auto posts = rig.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].request_line, "POST /update.php HTTP/1.1");
  EXPECT_NE(posts[0].headers.find("Authorization: Basic " + Base64(kCredentials)), std::string::npos);
  EXPECT_NE(posts[0].headers.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  // ReportMask -1 at completion: the statistics table only.
  EXPECT_EQ(posts[0].body, "clientip=127.0.0.5&dns=127.0.0.53&proj=patch&tracert=[用户ID]\n42\n[TracertCode]\n3001");
  // Stop reports nothing again.
  rig.recorder->Stop();
  EXPECT_EQ(rig.host.sent.size(), 1u);
  EXPECT_EQ(rig.query.Requests().size(), 1u);
  EXPECT_EQ(rig.Posts().size(), 1u);
}

TEST(StatRecorder, WithHttpReportingOffNothingIsPosted) {
  Rig rig;
  rig.host.report_enabled = false;
  rig.Start();
  for (int i = 0; i < 700; ++i) rig.Second();  // long enough to stall too
  rig.recorder->Stop();
  EXPECT_EQ(rig.host.sent.size(), 1u);
  EXPECT_EQ(rig.query.Requests().size(), 1u);
  EXPECT_TRUE(rig.Posts().empty());
}

TEST(StatRecorder, EachReportAtMostOncePerProcess) {
  ReportOnce process;
  {
    Rig first(&process);
    first.host.totals.disk_total = 100;
    first.Start();
    for (int i = 0; i < 601; ++i) first.Second();  // the stall report
    first.host.totals.disk_complete = 100;
    first.Second();  // completion: message, query, server report
    first.recorder->Stop();
    EXPECT_EQ(first.host.sent.size(), 1u);
    EXPECT_EQ(first.query.Requests().size(), 1u);
    EXPECT_EQ(first.Posts().size(), 2u);
  }
  Rig second(&process);
  second.host.totals.disk_total = 100;
  second.Start();
  for (int i = 0; i < 700; ++i) second.Second();
  second.recorder->Stop();
  EXPECT_TRUE(second.host.sent.empty());
  EXPECT_TRUE(second.query.Requests().empty());
  EXPECT_TRUE(second.Posts().empty());
}

TEST(StatRecorder, StallReportAfterSixHundredSecondsWithoutProgress) {
  struct Case {
    const char* name;
    int quiet_seconds;
    bool progress_midway;
    bool reported;
  } cases[] = {
      {"599 s quiet", 599, false, false},
      {"600 s quiet", 600, false, true},
      {"progress at 300 s", 600, true, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.host.totals.disk_total = 100;
    rig.Start();
    for (int i = 0; i < c.quiet_seconds; ++i) {
      if (c.progress_midway && i == 300) rig.host.totals.http_bytes += 4096;
      rig.Second();
    }
    const auto posts = rig.Posts();
    ASSERT_EQ(posts.size(), c.reported ? 1u : 0u) << c.name;
    if (!c.reported) continue;
    // ReportMask -1 when stalled: all four sections.
    for (const char* label : {"[文件块状态]\na.pak\n55\n", "[状态切换过程]\nBEGIN DOWNLOADING \n", "[下载器版本]\n27233\n",
                              "[用户ID]\n42\n"}) {
      EXPECT_NE(posts[0].body.find(label), std::string::npos) << c.name << ": " << label;
    }
    EXPECT_TRUE(rig.host.sent.empty()) << c.name << ": the stall report is not the end report";
  }
}

TEST(StatRecorder, ReportMaskSelectsTheServerReportSections) {
  struct Case {
    std::int32_t mask;
    const char* present;
    const char* absent;
  } cases[] = {{1, "[文件块状态]", "[用户ID]"}, {2, "[状态切换过程]", "[文件块状态]"}, {4, "[下载器版本]", "[用户ID]"},
               {12, "[下载器版本]\n27233\n[用户ID]", "[状态切换过程]"}};
  for (const Case& c : cases) {
    Rig rig;
    rig.host.mask = c.mask;
    rig.Start();
    rig.recorder->Stop();
    const auto posts = rig.Posts();
    ASSERT_EQ(posts.size(), 1u) << c.mask;
    EXPECT_NE(posts[0].body.find(c.present), std::string::npos) << c.mask;
    EXPECT_EQ(posts[0].body.find(c.absent), std::string::npos) << c.mask;
  }
}

TEST(StatRecorder, RatesFromTheHttpAndPeerTotals) {
  Rig rig;
  rig.Start();
  rig.host.totals.http_bytes = 10240;
  rig.host.totals.matched_bytes = 5120;
  rig.host.totals.peer_download_rate = 2048;
  rig.host.totals.peer_upload_rate = 3072;
  rig.Second();
  EXPECT_FLOAT_EQ(rig.recorder->http_rate(), 10.0f);
  EXPECT_FLOAT_EQ(rig.recorder->peer_rate(), 2.0f);
  EXPECT_FLOAT_EQ(rig.recorder->UploadRate(), 3.0f);
  // The rate the player sees counts verified bytes only.
  EXPECT_FLOAT_EQ(rig.recorder->DownloadRate(), 5.0f);
  // Within the same second nothing is measured again.
  rig.host.totals.http_bytes += 100000;
  rig.tick += 500;
  rig.recorder->Run();
  EXPECT_FLOAT_EQ(rig.recorder->http_rate(), 10.0f);
  std::uint32_t samples = 0;
  EXPECT_DOUBLE_EQ(rig.recorder->RecentAverageRate(samples), 12.0);
  EXPECT_EQ(samples, 1u);
  for (int i = 0; i < 19; ++i) rig.Second();
  EXPECT_GT(rig.recorder->AverageSpeeds()[0], 0.0f);
  EXPECT_EQ(rig.recorder->AverageSpeeds()[1], -1.0f);
}

TEST(StatRecorder, RestartDiagnosticReportPostsWhatWasCollected) {
  Rig rig;
  rig.Start();
  rig.recorder->AddReportSection("状态切换过程", "BEGIN ");
  rig.recorder->CollectReportStep(3);
  rig.recorder->SendReport(5000);
  const auto posts = rig.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            "clientip=127.0.0.5&dns=127.0.0.53&proj=patch&tracert=[用户ID]\n42\n[状态切换过程]\nBEGIN \n[TracertCode]\n3001");
}

TEST(StatRecorder, SilentEndpointsCostTheirTimeOutsAndChangeNothing) {
  FakeHost host;
  ScriptServer silent{Script().ReadRequest().Hold(8000)};
  ReportOnce once;
  StatRecorderOptions o;
  o.endpoints = {silent.Url("/query"), "http://" + std::string(kCredentials) + "@127.0.0.1:" +
                                           std::to_string(kestra::test::FreeLoopbackPort()) + "/update.php"};
  o.once = &once;
  o.host = &host;
  o.host_info = [] { return platform::sysinfo::HostInfo{}; };
  StatRecorder recorder(std::move(o));
  ASSERT_EQ(recorder.Start(), framework::kPhaseDone);
  EXPECT_EQ(recorder.Stop(), framework::kPhaseDone);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].end_state, kRunFail);
  EXPECT_EQ(host.sent[0].dns, 0u);  // a failed query leaves its field 0
  EXPECT_EQ(silent.Requests().size(), 1u);
}

// A quit gives the reports up. The tracker message and the summary are still
// made at the stop, but no HTTP report starts any more, and a statistics
// query a silent server holds ends at once. Without the cut the stop would
// wait for the query's time-out and then post the server report.
TEST(StatRecorder, GivenUpReportsEndTheQueryInFlightAndPostNothing) {
  for (const bool while_the_query_waits : {false, true}) {
    SCOPED_TRACE(while_the_query_waits ? "given up while the query waits" : "given up before the stop");
    FakeHost host;
    ScriptServer query{Script().ReadRequest().Hold()};
    ScriptServer report{Script::Answer(Ok())};
    ReportOnce once;
    ReportCutoff cutoff;
    StatRecorderOptions o;
    o.endpoints = {query.Url("/query"),
                   "http://" + std::string(kCredentials) + "@127.0.0.1:" + report.port_text() + "/update.php"};
    o.once = &once;
    o.cutoff = &cutoff;
    o.host = &host;
    o.host_info = [] { return platform::sysinfo::HostInfo{}; };
    StatRecorder recorder(std::move(o));
    ASSERT_EQ(recorder.Start(), framework::kPhaseDone);
    std::thread quit;
    if (while_the_query_waits) {
      // The quit comes once the query is on the server (well inside its
      // one second without an answer).
      quit = std::thread([&] {
        query.WaitForRequests(1, 30000);
        cutoff.GiveUp();
      });
    } else {
      cutoff.GiveUp();
    }
    EXPECT_EQ(recorder.Stop(), framework::kPhaseDone);
    if (quit.joinable()) quit.join();
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].end_state, kRunFail);
    EXPECT_EQ(query.Requests().size(), while_the_query_waits ? 1u : 0u);
    EXPECT_TRUE(report.Requests().empty());
  }
}

}  // namespace
}  // namespace zelt
