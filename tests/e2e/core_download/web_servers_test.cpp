// The real downloader core fetching a task that kestra-seed made from each
// web server a studio may put its packages on, started on loopback with its
// own configuration. The servers differ in what they make of a range: a
// 206 with the range, a 200 with the whole file (Python's http.server), a
// closed connection after every answer (busybox), HTTP/1.0 answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/protocol/protocol.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_server.h"

namespace kestra::e2e {
namespace {

using protocol::kDownloadCompleted;
using protocol::kQuit;
using test::Core;
using test::MakeFiles;
using test::PublishTask;
using test::ReadFile;
using test::TaskFiles;
using test::TempDir;
using test::WebServer;
using test::WebServerKind;

// Small blocks: the big file is dozens of runs of ten blocks.
constexpr std::uint32_t kBlock = 16384;
constexpr int kThreads = 4;

std::string StateText(const std::vector<int>& states) {
  std::string s;
  for (int v : states) s += std::to_string(v) + " ";
  return s;
}

class CoreFromWebServer : public ::testing::TestWithParam<WebServerKind> {};

TEST_P(CoreFromWebServer, MultiFileTaskArrivesWholeAndEachFileIsFetchedAtMostAFewTimes) {
  if (auto missing = test::WebServerMissing(GetParam())) GTEST_SKIP() << *missing;
  TempDir work, www;
  // Files of many block runs (ten blocks a request), one shorter than a
  // block, one of a single byte, one in a folder two deep.
  const TaskFiles task = MakeFiles({{"data/big.pak", 6 * 1024 * 1024 + 777},
                                    {"data/maps/mid.pak", 2 * 1024 * 1024 + 5},
                                    {"readme.txt", 1500},
                                    {"tiny.bin", 1}},
                                   3);
  WebServer server(GetParam(), www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), kBlock, {server.Url("/task")}, why)) << why;

  Core core(work.path());
  ASSERT_TRUE(core.Start({"-Dir", work / "dl", "-HttpUrl", server.Url("/task"), "-Torrent", "task.torrent",
                          "-HttpThread", std::to_string(kThreads), "-LocalIp", "127.0.0.1"}));
  ASSERT_TRUE(core.WaitState(kDownloadCompleted)) << StateText(core.States()) << "\n" << server.Log();
  core.Send("quit");
  ASSERT_TRUE(core.WaitState(kQuit));
  EXPECT_EQ(core.Wait(60000), std::optional<int>(0));

  for (const auto& [name, content] : task.files) {
    const std::string got = ReadFile(work / ("dl/" + name));
    EXPECT_EQ(got.size(), content.size()) << name;
    EXPECT_TRUE(got == content) << name << " differs";
    // A server that answers every range with the whole file is asked for
    // each file a bounded number of times, not once per run of blocks (the
    // big file has 39): the threads' first requests, before its answers
    // showed it, one for the rest, and at the end at most one per thread
    // for blocks handed out again while their data was still on its way to
    // the disk. What it sends stays within a few times the file's size.
    const std::size_t gets = server.GetsOf("/task/" + name);
    EXPECT_GE(gets, 1u) << name << "\n" << server.Log();
    if (GetParam() == WebServerKind::kPython) {
      EXPECT_LE(gets, 2 * static_cast<std::size_t>(kThreads) + 1) << name << "\n" << server.Log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CoreFromWebServer, ::testing::ValuesIn(test::AllWebServerKinds()),
                         [](const ::testing::TestParamInfo<WebServerKind>& info) {
                           return test::WebServerName(info.param);
                         });

}  // namespace
}  // namespace kestra::e2e
