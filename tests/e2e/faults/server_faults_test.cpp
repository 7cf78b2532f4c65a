// The downloader core against CDN servers that fail in every way we have
// seen: each request they get is counted, and after the first 5 s a failing
// server must see at most 2 requests per second on average; when nothing
// usable arrives for the no-progress period (shortened here through
// KESTRA_NO_PROGRESS_SECONDS) the core gives up with "Error=NoProgress";
// "quit" ends the core in time even while a server trickles its answer.
//
// KESTRA_TEST_CORE_PROGRAM runs the same scenarios against another build of
// the core, to compare the request rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/real_core.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"
#include "tests/support/latency_relay.h"
#include "tests/support/script_server.h"
#include "tests/support/server_start.h"
#include "tests/support/temp_dir.h"

namespace kestra::e2e {
namespace {

using namespace kestra::test;  // NOLINT: the shared fixtures of the core

using test::Script;
using test::ScriptServer;
using test::TempDir;

constexpr std::uint32_t kBlock = 65536;
constexpr std::size_t kFileSize = 16 * kBlock + 123;
constexpr int kNoProgressSeconds = 20;
constexpr std::uint64_t kWarmUpMs = 5000;
// Generous bound for "quit" (the design target is 2 s).
constexpr int kQuitBoundMs = 5000;

std::vector<std::string> CoreArgs(const TempDir& work, const std::string& http_url) {
  return {"-Dir", work / "dl", "-HttpUrl", http_url, "-Torrent", "task.torrent", "-HttpThread", "4",
          "-LocalIp", "127.0.0.1"};
}

// Sends "quit" and returns the milliseconds until the process had ended
// (-1 when it had not within kQuitBoundMs).
long QuitAndTime(Core& core) {
  const std::uint64_t sent = platform::clock::SteadyMs();
  core.Send("quit");
  if (!core.Wait(kQuitBoundMs)) return -1;
  return static_cast<long>(platform::clock::SteadyMs() - sent);
}

std::string Http(const std::string& status_line, const std::string& fields, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct FaultCase {
  const char* name;
  Script script;
};

std::vector<FaultCase> FaultCases(const std::string& self_url) {
  const std::string wrong = Content(kFileSize, 99);
  return {
      {"status 500", Script::Answer(Http("500 Internal Server Error", "", "oops"))},
      // Says it sends bytes far from the ones asked for.
      {"lying Content-Range",
       Script::Answer(Http("206 Partial Content",
                           "Content-Range: bytes 900000-900099/" + std::to_string(kFileSize) + "\r\n",
                           std::string(100, 'x')))},
      // The whole file, the right size, the wrong bytes.
      {"wrong bytes", Script::Answer(Http("200 OK", "", wrong))},
      {"redirect loop", Script::Answer(Http("302 Found", "Location: " + self_url + "\r\n", ""))},
      // A 206 for the start of the file that stops short of one block.
      {"short 206",
       Script::Answer(Http("206 Partial Content",
                           "Content-Range: bytes 0-99/" + std::to_string(kFileSize) + "\r\n",
                           wrong.substr(0, 100)))},
  };
}

class ServerFaults : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { setenv("KESTRA_NO_PROGRESS_SECONDS", std::to_string(kNoProgressSeconds).c_str(), 1); }
  void TearDown() override { unsetenv("KESTRA_NO_PROGRESS_SECONDS"); }
};

TEST_P(ServerFaults, BacksOffGivesUpAndQuits) {
  const auto index = static_cast<std::size_t>(GetParam());
  // The redirect names the server's own address, known once it listens.
  auto cdn = std::make_unique<ScriptServer>(Script{});
  std::vector<FaultCase> cases = FaultCases(cdn->Url("/loop"));
  ASSERT_LT(index, cases.size());
  cdn->SetScripts({cases[index].script});
  const std::string name = cases[index].name;

  TempDir work, www;
  TaskFiles task = MakeFiles({{"data/a.pak", kFileSize}}, 5);
  LoggedNginx origin(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), kBlock, {cdn->Url("/task") + "<1>"}, why)) << why;

  Core core(work.path());
  ASSERT_TRUE(core.Start(CoreArgs(work, origin.Url("/task"))));
  ASSERT_TRUE(core.WaitLine("P2PState=14", 0, 30000));
  // The rate the player sees counts only verified bytes: none, whatever
  // the server sent.
  double shown_rate = -1;
  for (int i = 0; i < 4; ++i) {
    platform::clock::SleepMs(1000);
    const std::size_t mark = core.lines().size();
    core.Send("stat");
    ASSERT_TRUE(core.WaitLine("ConnectNum=", mark, 10000));
    auto rate = core.Last("DownloadBandWidth");
    ASSERT_TRUE(rate);
    shown_rate = std::max(shown_rate, std::atof(rate->c_str()));
  }
  EXPECT_EQ(shown_rate, 0.0) << name;
  const bool gave_up = core.WaitLine("Error=NoProgress", 0, (kNoProgressSeconds + 15) * 1000);
  const std::uint64_t end_ms = platform::clock::SteadyMs();

  const std::vector<test::CapturedRequest> requests = cdn->Requests();
  ASSERT_FALSE(requests.empty()) << name << ": the server was never asked";
  const std::uint64_t first_ms = requests.front().at_ms;
  std::size_t late = 0;
  for (const auto& r : requests) late += r.at_ms > first_ms + kWarmUpMs ? 1 : 0;
  const double seconds = static_cast<double>(end_ms - first_ms - kWarmUpMs) / 1000.0;
  std::printf("[%s] requests: %zu in all, %zu after the first 5 s over %.1f s (%.2f per second)\n", name.c_str(),
              requests.size(), late, seconds, late / seconds);
  EXPECT_LE(static_cast<double>(late), 2.0 * seconds) << name;

  EXPECT_TRUE(gave_up) << name << ": no Error=NoProgress";
  // The core stopped asking once it had given up.
  const std::size_t at_end = cdn->Requests().size();
  platform::clock::SleepMs(1500);
  EXPECT_LE(cdn->Requests().size(), at_end + 1) << name;
  // Nothing was taken as part of the file.
  EXPECT_NE(ReadFile(work / "dl/data/a.pak"), task.files.at("data/a.pak"));

  const long quit_ms = QuitAndTime(core);
  std::printf("[%s] quit: %ld ms\n", name.c_str(), quit_ms);
  EXPECT_GE(quit_ms, 0) << name << ": still running " << kQuitBoundMs << " ms after quit";
}

std::string FaultName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"Status500", "LyingContentRange", "WrongBytes", "RedirectLoop",
                                       "Short206"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachFault, ServerFaults, ::testing::Range(0, 5), FaultName);

// The file of the task folder that is neither the torrent nor a data file:
// the seed.
std::string SeedFile(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string n = entry.path().filename().string();
    if (n != "task.torrent") return n;
  }
  return {};
}

// Servers that trickle one byte a second: "quit" still ends the core in time,
// whether it is fetching the seed (before the download has started) or a run
// of blocks.
TEST(TrickleFaults, QuitEndsTheCoreWhileTheTorrentOrTheSeedTrickles) {
  TempDir www;
  TaskFiles task = MakeFiles({{"data/a.pak", kFileSize}}, 6);
  std::string why;
  // The CDN is never reached: the core is ended while it fetches the seed.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/task<1>";
  ASSERT_TRUE(PublishTask(task, www.path(), kBlock, {nowhere}, why)) << why;
  const std::string torrent = ReadFile(www / "task/task.torrent");
  const std::string seed_name = SeedFile(www / "task");
  ASSERT_FALSE(seed_name.empty());
  const std::string seed = ReadFile(www / ("task/" + seed_name));
  auto trickled = [](const std::string& body) {
    Script s;
    s.ReadRequest()
        .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
        .Drip(body, 1000);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<Script> scripts;  // one per connection
    const char* state;            // the state the core is in meanwhile
    std::size_t requests;         // requests read once the trickle runs
  };
  const Case cases[] = {
      {"trickled torrent", {trickled(torrent)}, "P2PState=5", 1},
      {"trickled seed", {Script::Answer(Http("200 OK", "", torrent)), trickled(seed)}, "P2PState=8", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    ScriptServer origin(c.scripts);
    Core core(work.path());
    ASSERT_TRUE(core.Start(CoreArgs(work, origin.Url("/task"))));
    ASSERT_TRUE(core.WaitLine(c.state, 0, 30000));
    ASSERT_EQ(origin.WaitForRequests(c.requests, 10000).size(), c.requests);
    platform::clock::SleepMs(2000);  // well inside the trickle
    const long quit_ms = QuitAndTime(core);
    std::printf("[%s] quit: %ld ms\n", c.name, quit_ms);
    EXPECT_GE(quit_ms, 0) << "still running " << kQuitBoundMs << " ms after quit";
  }
}

TEST(TrickleFaults, QuitEndsTheCoreWhileBlockAnswersTrickle) {
  TempDir work, www;
  TaskFiles task = MakeFiles({{"data/a.pak", kFileSize}}, 7);
  Script trickle;
  trickle.ReadRequest().Drip("HTTP/1.1 206 Partial Content\r\nContent-Length: 65536\r\n", 1000);
  ScriptServer cdn(trickle);
  LoggedNginx origin(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), kBlock, {cdn.Url("/task") + "<1>"}, why)) << why;

  Core core(work.path());
  ASSERT_TRUE(core.Start(CoreArgs(work, origin.Url("/task"))));
  ASSERT_TRUE(core.WaitLine("P2PState=14", 0, 30000));
  ASSERT_GE(cdn.WaitForRequests(1, 10000).size(), 1u);
  platform::clock::SleepMs(2000);
  const long quit_ms = QuitAndTime(core);
  std::printf("[trickled block answer] quit: %ld ms\n", quit_ms);
  EXPECT_GE(quit_ms, 0) << "still running " << kQuitBoundMs << " ms after quit";
}

// A path with a 100 ms round trip that cuts every connection every 20 s:
// the download still completes, byte for byte.
TEST(RelayFaults, DownloadOverAFarPathThatCutsConnectionsCompletesByteIdentical) {
  TempDir work, www;
  TaskFiles task = MakeFiles({{"data/a.pak", 16 * 1024 * 1024 + 5}}, 8);
  // 128 kB/s per connection (4 of them): the download takes over 30 s and
  // so spans at least one cut.
  LoggedNginx origin(www.path(), "limit_rate 128k;");
  const std::string origin_url = origin.Url("");
  const auto origin_port = static_cast<std::uint16_t>(std::stoi(origin_url.substr(origin_url.rfind(':') + 1)));
  test::LatencyRelay relay(origin_port, 50, 20000);
  const std::string via = "http://127.0.0.1:" + std::to_string(relay.port()) + "/task";
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), kBlock, {via + "<1>"}, why)) << why;

  Core core(work.path());
  const std::uint64_t began = platform::clock::SteadyMs();
  ASSERT_TRUE(core.Start(CoreArgs(work, via)));
  ASSERT_TRUE(core.WaitLine("P2PState=15", 0, 150000)) << "no completion";
  const double seconds = static_cast<double>(platform::clock::SteadyMs() - began) / 1000.0;
  std::printf("[relay] %.1f s, %d connections, %d cut\n", seconds, relay.connections(), relay.cuts());
  EXPECT_GE(relay.cuts(), 1) << "the download ended before the first cut";
  for (const auto& [name, content] : task.files) {
    EXPECT_TRUE(ReadFile(work / ("dl/" + name)) == content) << name << " differs";
  }
  EXPECT_GE(QuitAndTime(core), 0);
}

}  // namespace
}  // namespace kestra::e2e
