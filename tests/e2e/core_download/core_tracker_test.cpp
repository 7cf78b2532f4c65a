// The real downloader core logging in to kestra-tracker on loopback: it is
// given a uid, reports its progress to the tracker, answers "uid" with that
// uid, and logs out when it quits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/redis_server.h"
#include "tests/support/real_core.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"

namespace kestra::e2e {
namespace {

using namespace kestra::test;  // NOLINT: the shared fixtures of the core

using test::TempDir;

TEST(CoreWithTracker, LogsInReportsAndLogsOut) {
  TrackerChild tracker(KESTRA_BIN_DIR);
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  TempDir work, www;
  const TaskFiles task = MakeFiles({{"data/a.pak", 3 * 1024 * 1024 + 5}}, 11);
  LoggedNginx server(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), 262144, {server.Url("/task") + "<1>"}, why,
                          {"127.0.0.1:" + tracker.port()}))
      << why;

  Core core(work.path());
  ASSERT_TRUE(core.Start({"-Dir", work / "dl", "-HttpUrl", server.Url("/task"), "-Torrent", "task.torrent",
                          "-DownloadLimit", "1000000", "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"}));
  ASSERT_TRUE(core.WaitLine("P2PState=15"));

  // Login, then the forced report and the one at completion, under the uid given.
  ASSERT_TRUE(WaitUntil([&] { return tracker.Find("recv ReportPercent from 127\\.0\\.0\\.1:[0-9]+ uid=([0-9]+)\n").has_value(); }))
      << tracker.Output();
  EXPECT_TRUE(tracker.Find("(recv Login from 127\\.0\\.0\\.1:[0-9]+ uid=-1)\n")) << tracker.Output();
  const std::string uid = *tracker.Find("recv ReportPercent from 127\\.0\\.0\\.1:[0-9]+ uid=([0-9]+)\n");
  EXPECT_EQ(tracker.Output().find(" dropped"), std::string::npos) << tracker.Output();

  std::size_t mark = core.lines().size();
  core.Send("get uid");
  ASSERT_TRUE(core.WaitLine("UserId=", mark));
  EXPECT_EQ(core.Last("UserId"), uid);

  core.Send("quit");
  EXPECT_EQ(core.Wait(60000), std::optional<int>(0));
  EXPECT_TRUE(WaitUntil([&] {
    return tracker.Find("(recv Logout from 127\\.0\\.0\\.1:[0-9]+ uid=" + uid + ")\n").has_value();
  }, 10000)) << tracker.Output();

  // The core's log tells the same story in its own words.
  const std::string log = ReadFile(work / "p2p.log");
  const std::string at = "127.0.0.1:" + tracker.port();
  const std::string lines[] = {
      "每15秒一次心跳",
      "每1秒一次向tracker请求peer信息",
      "登录tracker",
      "Tracker::Login 绑定udp端口成功 port=",
      "Tracker::Login 3 1个tracker信息",
      "Tracker::Login 给" + at + "发送Login消息",
      "Tracker::OnLoginAck 收到" + at + "的Login响应 将其视作tracker self_id=" + uid,
      "Tracker::ReportPercent 向" + at + "发送百分比报告 pct=",
      "断开与tracker连接",
      "Tracker::Logout 给" + at + "发送Logout消息",
  };
  for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Swarms kept in Redis: a Redis that lost its data has forgotten the core;
// the core's next message draws a LoginRefuse, and the core logs in again
// and is given a new uid, without being restarted.
TEST(CoreWithTracker, LogsInAgainWhenTheSharedStoreForgotIt) {
  RedisServer redis;
  TrackerChild tracker(KESTRA_BIN_DIR, {"--store", redis.Url()});
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  TempDir work, www;
  const TaskFiles task = MakeFiles({{"data/a.pak", 1024 * 1024}}, 12);
  LoggedNginx server(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), 262144, {server.Url("/task") + "<1>"}, why,
                          {"127.0.0.1:" + tracker.port()}))
      << why;
  Core core(work.path());
  ASSERT_TRUE(core.Start({"-Dir", work / "dl", "-HttpUrl", server.Url("/task"), "-Torrent", "task.torrent",
                          "-LocalIp", "127.0.0.1"}));
  ASSERT_TRUE(core.WaitLine("P2PState=15"));
  std::size_t mark = core.lines().size();
  core.Send("get uid");
  ASSERT_TRUE(core.WaitLine("UserId=", mark));
  const std::string first = core.Last("UserId").value_or("-1");
  ASSERT_NE(first, "-1");

  EXPECT_NE(redis.Cli({"FLUSHALL"}), "");
  // The core, alone in its swarm, asks for peers every second: the answer
  // is a refusal, and a Login under its old uid follows.
  ASSERT_TRUE(WaitUntil([&] {
    return tracker.Find("(recv Login from 127\\.0\\.0\\.1:[0-9]+ uid=" + first + ")\n").has_value();
  }, 20000)) << tracker.Output();
  std::string again;
  ASSERT_TRUE(WaitUntil([&] {
    mark = core.lines().size();
    core.Send("get uid");
    if (!core.WaitLine("UserId=", mark)) return false;
    again = core.Last("UserId").value_or("-1");
    return again != first && again != "-1";
  }, 20000)) << tracker.Output();
  // Under the new uid it is served again.
  EXPECT_TRUE(WaitUntil([&] {
    return tracker.Find("(recv RequestPeerInfo from 127\\.0\\.0\\.1:[0-9]+ uid=" + again + ")\n").has_value();
  }, 20000)) << tracker.Output();
  EXPECT_NE(ReadFile(work / "p2p.log").find("Tracker::OnLoginRefuse"), std::string::npos);
  core.Send("quit");
  EXPECT_EQ(core.Wait(60000), std::optional<int>(0));
}

}  // namespace
}  // namespace kestra::e2e
