// A whole update, from 1.0.4 to 1.0.6 through two packages, with the updater
// program and its real core, from each web server a studio may put its
// patch list, packages and tasks on (started on loopback with its own
// configuration); the script frontend plays the player.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/charset.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"
#include "tests/support/web_server.h"

namespace {

using kestra::test::Content;
using kestra::test::ProgramRun;
using kestra::test::RunProgram;
using kestra::test::TempDir;
using kestra::test::WebServer;
using kestra::test::WebServerKind;
namespace fs = platform::fs;
namespace process = platform::process;

using Tree = std::map<std::string, std::string>;  // relative path -> content

// The patch list's path on the server. Ini puts its URL into every update.ini, and Publish passes
// the same path without the leading slash as --list, so the two must change together.
constexpr char kListPath[] = "/tqm/btpatch_list6.txt";

// Reads the script frontend's transcript line by line and converts each UTF-8 line to GBK, so it
// can be searched with this file's GBK-compiled literals. A missing file gives an empty string,
// because the stream fails and the loop never runs.
std::string Transcript(const std::string& path) {
  std::string all;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) all += platform::charset::Utf8ToGbk(line) + "\n";
  return all;
}

// Each test instance gets its own TempDir root_, which holds www, the published trees and the
// install.
class UpdateFromWebServer : public ::testing::TestWithParam<WebServerKind> {
 protected:
  // The text has CRLF line ends and embeds the running server's URLs, which is why every Version
  // function takes the server.
  std::string Ini(const WebServer& server, const char* version) const {
    return std::string("[Setting]\r\nVersion=") + version + "\r\nUpdateURL=" + server.Url(kListPath) +
           "\r\nInfoURL=" + server.Url("/notice.txt") + "\r\n";
  }
  // The game at each version: a binary file changed in places, a text
  // changed twice, one added, one removed.
  Tree Version104(const WebServer& s) const {
    // game.dat is 3 * 1024 * 1024 + 17 = 3145745 bytes.
    return {{"update.ini", Ini(s, "1.0.4")},
            {"bin/game.dat", Content(3 * 1024 * 1024 + 17, 1)},
            {"res/a.txt", "a104"},
            {"res/old.txt", "old"}};
  }
  Tree Version105(const WebServer& s) const {
    Tree t = Version104(s);
    t["update.ini"] = Ini(s, "1.0.5");
    // Sixteen bytes at offset 1000 are overwritten in place, so game.dat keeps its length and only
    // its content changes.
    t["bin/game.dat"].replace(1000, 16, Content(16, 2));
    t["res/a.txt"] = "a105";
    // 700 * 1024 = 716800 bytes, which spans 11 blocks of the 65536-byte block size Publish uses.
    t["res/b.txt"] = Content(700 * 1024, 5);
    return t;
  }
  Tree Version106(const WebServer& s) const {
    Tree t = Version105(s);
    t["update.ini"] = Ini(s, "1.0.6");
    // Offset 2000000 lies well inside the 3145745-byte file and far from the 1.0.5 change at 1000.
    t["bin/game.dat"].replace(2000000, 32, Content(32, 3));
    t["res/a.txt"] = "a106";
    // The test later checks that this file is gone from the install.
    t.erase("res/old.txt");
    return t;
  }

  void WriteTree(const std::string& relative, const Tree& tree) {
    for (const auto& [path, content] : tree) root_.Write(relative + "/" + path, content);
  }

  // The list says: no sharing countdown after the update (the first
  // publication writes its control line).
  void Publish(const WebServer& server, const Tree& old_tree, const Tree& new_tree, const char* version) {
    // Each version gets its own pair of input directories, e.g. trees/1.0.5-old and
    // trees/1.0.5-new, so the second publication never overwrites the first's inputs.
    const std::string old_dir = std::string("trees/") + version + "-old";
    const std::string new_dir = std::string("trees/") + version + "-new";
    WriteTree(old_dir, old_tree);
    WriteTree(new_dir, new_tree);
    // Both publications use the same --www root and --list path, so the second adds its package to
    // what the first wrote.
    const ProgramRun run = RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-release", "publish", "--www",
                                       root_ / "www", "--old", root_ / old_dir, "--new", root_ / new_dir,
                                       "--version", version, "--url", server.Url(""), "--list",
                                       "tqm/btpatch_list6.txt", "--block-size", "65536",
                                       "--sharing", "0", "--countdown", "0"},
                                      "");
    // A failed ASSERT here only leaves this helper, which is why the test wraps each call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(run.exit_code, std::optional<int>(0)) << "kestra-release publish " << version << "\n" << run.output;
  }

  TempDir root_;
};

TEST_P(UpdateFromWebServer, FromTheOldestToTheNewestTreeAndTheClientStarts) {
  if (auto missing = kestra::test::WebServerMissing(GetParam())) GTEST_SKIP() << *missing;
  // Every update.ini's InfoURL points at this file.
  root_.Write("www/notice.txt", "notice");
  WebServer server(GetParam(), root_ / "www");
  // The order matters: 1.0.5 is published first, then 1.0.6, forming a chain that starts at 1.0.4.
  ASSERT_NO_FATAL_FAILURE(Publish(server, Version104(server), Version105(server), "1.0.5"));
  ASSERT_NO_FATAL_FAILURE(Publish(server, Version105(server), Version106(server), "1.0.6"));
  // The install starts at 1.0.4, so the update needs both packages.
  WriteTree("inst", Version104(server));
  // The script appends its working directory and argument count to client-started.txt, which the
  // check at the end reads.
  root_.Write("inst/vd.exe", "#!/bin/sh\necho \"$PWD $#\" >> client-started.txt\n");
  fs::SetExecutable(root_ / "inst/vd.exe");

  const std::string home = root_.path();
  fs::MakeDirectories(home + "/tmp");
  // The transcript path t.jsonl is relative, so it lands in home after the cd. All output is
  // discarded, and only the transcript and the files are checked.
  const std::string command = "cd '" + home + "' && TMPDIR='" + home + "/tmp' KESTRA_UI=script " +
                              "KESTRA_UI_TRANSCRIPT=t.jsonl KESTRA_LOCAL_IP=127.0.0.1 " +
                              "KESTRA_CLIENTLOG_URL=http://127.0.0.1:9/ClientLog/main.py '" +
                              std::string(KESTRA_BIN_DIR) + "/kestra' 0 '" + (root_ / "inst") +
                              "' >/dev/null 2>&1";
  auto pid = process::Start({"/bin/sh", "-c", command}, {});
  ASSERT_TRUE(pid.has_value());
  // The wait is up to 300000 ms. An empty result counts as -1, so the expectation fails.
  EXPECT_EQ(process::Wait(*pid, 300000).value_or(-1), 0);

  const std::string transcript = Transcript(home + "/t.jsonl");
  EXPECT_NE(transcript.find("更新成功!"), std::string::npos) << transcript << "\n" << server.Log();
  EXPECT_EQ(transcript.find("更新失败"), std::string::npos) << transcript;
  // Every 1.0.6 file, including its update.ini, must match byte for byte. The == test keeps a
  // mismatch in the large file from printing its content.
  for (const auto& [path, content] : Version106(server)) {
    const std::string on_disk = root_.Read("inst/" + path);
    EXPECT_TRUE(on_disk == content) << path << " differs (" << on_disk.size() << " bytes)";
  }
  EXPECT_FALSE(root_.Exists("inst/res/old.txt"));
  // This is polled rather than checked once, because the client may write its line after the
  // updater has exited.
  ASSERT_TRUE(kestra::test::WaitUntil([&] { return root_.Exists("inst/client-started.txt"); }, 15000, 20));
  // The line must read as the inst path, a space, then 0 arguments.
  EXPECT_EQ(root_.Read("inst/client-started.txt"), (root_ / "inst") + " 0\n");
  // Both packages came from this server.
  EXPECT_GE(server.GetsOf("patch1.0.5.tq"), 1u) << server.Log();
  // GE rather than EQ allows a package to be requested more than once.
  EXPECT_GE(server.GetsOf("patch1.0.6.tq"), 1u) << server.Log();
}

// Each kind gets its own instance, named by WebServerName.
INSTANTIATE_TEST_SUITE_P(Servers, UpdateFromWebServer, ::testing::ValuesIn(kestra::test::AllWebServerKinds()),
                         [](const ::testing::TestParamInfo<WebServerKind>& info) {
                           return kestra::test::WebServerName(info.param);
                         });

}  // namespace
