// The real downloader core given the studio's key ("-ReleaseKey"): it takes
// a task only with the manifest that kestra-release signs beside it, and
// otherwise ends on the task's error as when no task could be fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "shared/protocol/protocol.h"
#include "tests/support/nginx_server.h"
#include "tests/support/program_run.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"

namespace kestra::e2e {
namespace {

using test::Core;
using test::NginxServer;
using test::MakeFiles;
using test::ProgramRun;
using test::PublishTask;
using test::ReadFile;
using test::RunProgram;
using test::TaskFiles;
using test::TempDir;

const std::string kRelease = std::string(KESTRA_BIN_DIR) + "/kestra-release";

void KeyGen(const TempDir& dir, const char* name) {
  const ProgramRun run = RunProgram({kRelease, "keygen", "--out", dir / name}, "");
  ASSERT_EQ(run.exit_code, std::optional<int>(0)) << run.output;
}

void Sign(const std::string& www, const std::string& file, const std::string& key) {
  const ProgramRun run = RunProgram({kRelease, "sign", "--www", www, "--file", file, "--key", key}, "");
  ASSERT_EQ(run.exit_code, std::optional<int>(0)) << run.output;
}

TEST(CoreSignedTask, OnlyATaskTheStudioSignedIsTaken) {
  TempDir keys;
  KeyGen(keys, "studio");
  KeyGen(keys, "stranger");
  keys.Write("junk.pub", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  const TaskFiles task = MakeFiles({{"patch1.0.1.tq", 3 * 262144 + 55}}, 11);
  struct Case {
    const char* name;
    const char* key;  // the core's key file; null: no "-ReleaseKey"
    std::function<void(TempDir& www)> prepare;  // after kestra-seed laid the task out
    bool taken;
  };
  const std::string studio = keys / "studio.key";
  const std::vector<Case> cases = {
      {"signed", "studio.pub", [&](TempDir& www) { Sign(www.path(), "task/task.torrent", studio); }, true},
      {"signed, the key file holding the next key too", "both.pub",
       [&](TempDir& www) { Sign(www.path(), "task/task.torrent", studio); }, true},
      {"no manifest", "studio.pub", [](TempDir&) {}, false},
      {"signed by a stranger", "studio.pub",
       [&](TempDir& www) { Sign(www.path(), "task/task.torrent", keys / "stranger.key"); }, false},
      {"tampered signature byte", "studio.pub",
       [&](TempDir& www) {
         Sign(www.path(), "task/task.torrent", studio);
         std::string sig = www.Read("task/task.torrent.sig");
         char& digit = sig[sig.size() - 10];
         digit = digit == '0' ? '1' : '0';
         www.Write("task/task.torrent.sig", sig);
       },
       false},
      {"the genuine manifest of another task", "studio.pub",
       [&](TempDir& www) {
         www.Write("other/task.torrent", www.Read("task/task.torrent"));
         Sign(www.path(), "other/task.torrent", studio);
         www.Write("task/task.torrent.sig", www.Read("other/task.torrent.sig"));
       },
       false},
      {"task altered after signing", "studio.pub",
       [&](TempDir& www) {
         Sign(www.path(), "task/task.torrent", studio);
         www.Write("task/task.torrent", www.Read("task/task.torrent") + "\n");
       },
       false},
      {"a key file without a key", "junk.pub",
       [&](TempDir& www) { Sign(www.path(), "task/task.torrent", studio); }, false},
      {"no key: an unsigned task as before", nullptr, [](TempDir&) {}, true},
  };
  keys.Write("both.pub", keys.Read("stranger.pub") + keys.Read("studio.pub"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work, www;
    NginxServer nginx(www.path());
    std::string why;
    ASSERT_TRUE(PublishTask(task, www.path(), 262144, {nginx.Url("/task")}, why)) << why;
    c.prepare(www);
    std::vector<std::string> args = {"-Dir", work / "dl", "-HttpUrl", nginx.Url("/task"), "-Torrent",
                                     "task.torrent", "-LocalIp", "127.0.0.1"};
    if (c.key != nullptr) args.insert(args.end(), {"-ReleaseKey", keys / c.key});
    Core core(work.path());
    ASSERT_TRUE(core.Start(args));
    if (c.taken) {
      ASSERT_TRUE(core.WaitState(protocol::kDownloadCompleted));
      const std::string& content = task.files.begin()->second;
      EXPECT_TRUE(ReadFile(work / "dl/patch1.0.1.tq") == content);
    } else {
      ASSERT_TRUE(core.WaitLine(std::string(protocol::kKeyError) + "=" + protocol::kErrDownloadTorrent));
      const std::vector<int> states = core.States();
      EXPECT_NE(std::find(states.begin(), states.end(), protocol::kGetSeedMd5Fail), states.end());
      // Nothing of the task was acted on: not even its seed was asked for.
      EXPECT_EQ(nginx.AccessLog().find(".seed"), std::string::npos) << nginx.AccessLog();
      EXPECT_FALSE(platform::fs::Exists(work / "dl/patch1.0.1.tq"));
      if (c.key != nullptr && std::string(c.key) != "junk.pub") {
        EXPECT_NE(nginx.AccessLog().find("GET /task/task.torrent.sig"), std::string::npos);
      }
    }
    core.Send("quit");
    EXPECT_EQ(core.Wait(60000), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kestra::e2e
