/*
 * Tests the patcher's client checks: whether a path lies inside the installation folder, which
 * resource sets are on disk, where the probe's progress lines go, and how the wait for running
 * client programs behaves. The process tests start copies of a helper program under client names,
 * and TearDown kills them. The wait tests put in a scripted frontend whose answers file drives the
 * Retry/Cancel boxes and whose transcript records each box. They reopen log channel 0 in a
 * temporary folder so the log can be read back, and each test that swaps the frontend restores the
 * old one.
 */
#include "updater/patch/client_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "updater/log/log.h"
#include "updater/ui/dialog.h"
#include "updater/ui/script_frontend.h"
#include "updater/ui/tty_frontend.h"

namespace {

using namespace kestra::patch;

// The table expects drive-letter paths to match without regard to case or separator style, and the
// directory to match only as whole path parts, so /opt/gamex is outside /opt/game.
TEST(IsPathInside, Table) {
  struct {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {
      {"d:\\game\\vd.exe", "D:\\Game/", true},
      {"D:\\GAME\\bin\\x.exe", "D:\\Game/", true},
      {"D:\\Game2\\vd.exe", "D:\\Game/", false},
      {"/opt/game/vd.exe", "/opt/game/", true},
      {"/opt/game/vd.exe", "/opt/game", true},
      {"/opt/game//vd.exe", "/opt/game//", true},  // a doubled end separator counts once
      {"/opt/gamex/vd.exe", "/opt/game", false},
      {"/opt/vd.exe", "/opt/game/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathInside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

TEST(ResourceSets, FolderOfEachIndex) {
  // Index 0 is the base set, whose files the next test writes straight into the installation
  // folder; only index 1 here has a folder of its own.
  EXPECT_EQ(ResourceSetFolder(0), "");
  EXPECT_EQ(ResourceSetFolder(1), "hdres");
  EXPECT_EQ(ResourceSetFolder(7), "");
}

TEST(ResourceSets, ProbeDecidesEachSetOnItsOwn) {
  kestra::test::TempDir dir;
  // Five indices into kResourceArchives, with 3 given twice; CheckResourceSetsWith probes only
  // these entries.
  const int indices[5] = {0, 3, 3, 20, 9};
  // In an empty folder no set has its files, so the bit mask is 0.
  EXPECT_EQ(CheckResourceSetsWith(dir.path(), indices), 0u);
  for (int i : indices) dir.Write(kResourceArchives[i], "PAZR");
  // The result has bit i set for complete set i: root files complete set 0 (value 1), while set 1
  // still lacks its folder.
  EXPECT_EQ(CheckResourceSetsWith(dir.path(), indices), 1u);  // no hdres folder
  for (int i : indices) dir.Write(std::string("hdres/") + kResourceArchives[i], "PAZR");
  // With the same files under hdres/ both sets are complete, so 1 | 2 gives 3.
  EXPECT_EQ(CheckResourceSetsWith(dir.path(), indices), 3u);
  platform::fs::RemoveFile(dir / kResourceArchives[20]);
  // Removing one chosen file from the root clears only bit 0 and leaves 2.
  EXPECT_EQ(CheckResourceSetsWith(dir.path(), indices), 2u);  // base set lacks one
  // Every name is a real table entry: the random probe finds a full set.
  for (int i = 0; i < kResourceArchiveCount; ++i) dir.Write(kResourceArchives[i], "PAZR");
  // Only bit 0 is checked, because the hdres copies cover just the five chosen indices.
  EXPECT_EQ(CheckResourceSets(dir.path()) & 1u, 1u);
}

// The probe's lines go to standard output, except while the terminal
// frontend draws its screen there: then the log keeps them.
TEST(ResourceSets, ProbeLinesGoToTheLogWhileTheTerminalScreenIsDrawn) {
  using kestra::ui::TtyFrontend;
  // Screen mode draws on the given stream, so the probe line must go to the log; Lines mode leaves
  // standard output to the probe.
  const struct {
    TtyFrontend::Mode mode;
    bool in_log;
  } cases[] = {{TtyFrontend::Mode::Screen, true}, {TtyFrontend::Mode::Lines, false}};
  const std::string checking = "\xD5\xFD\xD4\xDA\xBC\xEC\xB2\xE9\xCE\xC4\xBC\xFE";  // 正在检查文件, GBK
  const std::string checking_utf8 = "\xE6\xAD\xA3\xE5\x9C\xA8\xE6\xA3\x80\xE6\x9F\xA5";  // 正在检查
  for (const auto& c : cases) {
    kestra::test::TempDir dir;
    dir.Write("data.paz", "PAZR");
    // The terminal frontend draws into a temporary file, so captured stdout holds only what the
    // probe writes.
    std::FILE* screen = std::tmpfile();
    auto old = kestra::ui::SetFrontend(std::make_unique<TtyFrontend>(nullptr, screen, c.mode, 80));
    // Closing every channel first drops the log of an earlier case, so channel 0 writes into this
    // case's Log/ folder.
    kestra::log::CloseAll();
    kestra::log::SetLogBaseDir(dir.path() + "/");
    kestra::log::OpenChannel(0, "kestra.log", "KestraTool");
    // Every pick is entry 0, the one file written, so the base set is complete and the result is
    // 1.
    const int indices[5] = {0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckResourceSetsWith(dir.path(), indices), 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    kestra::log::CloseAll();
    // The frontend is restored before fclose, so the terminal frontend is gone before its stream
    // closes.
    kestra::ui::SetFrontend(std::move(old));
    std::fclose(screen);
    const std::string log = dir.Read("Log/kestra.log");
    // Standard output gets the text as UTF-8 while the log keeps the GBK bytes, so each side is
    // searched in its own encoding.
    EXPECT_EQ(out.find(checking_utf8) != std::string::npos, !c.in_log) << out;
    EXPECT_EQ(log.find(checking) != std::string::npos, c.in_log) << log;
  }
}

// Copies of the tests' helper program under the client's names, each
// waiting half a minute, stand in for the running client.
class RunningClient : public testing::Test {
 protected:
  // Copies the helper under name into the test folder once, then starts it sleeping. A second call
  // with the same name reuses the file, giving two processes of one program. Every pid is kept for
  // TearDown.
  platform::process::Pid StartCopy(const std::string& name) {
    std::string program = dir_ / name;
    if (!platform::fs::Exists(program))
      platform::fs::CopyFile(std::string(KESTRA_TEST_BIN_DIR) + "/platform_child_helper" KESTRA_EXE_SUFFIX, program,
                             false);
    auto pid = platform::process::Start({program, "sleep", "30000"});
    EXPECT_TRUE(pid.has_value());
    pids_.push_back(*pid);
    return *pid;
  }
  void TearDown() override {
    // Kills and waits up to 5000 ms for every started copy, including any a test already ended.
    for (auto pid : pids_) {
      platform::process::Kill(pid);
      platform::process::Wait(pid, 5000);
    }
  }
  kestra::test::TempDir dir_;
  std::vector<platform::process::Pid> pids_;
};

TEST_F(RunningClient, FindsProgramsOfTheInstallationOnlyAndListsEachInstance) {
  std::vector<std::string> names;
  // Before any copy runs, no client program is found.
  EXPECT_FALSE(FindClientPrograms(dir_.path() + "/", names));
  StartCopy("vd.exe");
  StartCopy("vd.exe");
  EXPECT_TRUE(FindClientPrograms(dir_.path() + "/", names));
  // Each running instance is listed, so two copies give the name twice.
  EXPECT_EQ(names, (std::vector<std::string>{"vd.exe", "vd.exe"}));
  kestra::test::TempDir elsewhere;
  // The same program running from another folder does not count for this installation.
  EXPECT_FALSE(FindClientPrograms(elsewhere.path() + "/", names));
}

TEST_F(RunningClient, AProgramThatEndsDuringTheQuietChecksNeedsNoBox) {
  const platform::process::Pid pid = StartCopy("vd.exe");
  kestra::ui::ScriptConfig config;
  // Only a transcript is set: any box shown would be written there, so an empty transcript proves
  // none was.
  config.transcript_file = dir_ / "t.jsonl";
  auto old = kestra::ui::SetFrontend(kestra::ui::MakeScriptFrontend(config));
  kestra::patch::ClientWaitOptions options;
  options.wait_ms = 50;
  int checks = 0;
  options.find = [&](std::vector<std::string>& names) {
    // The third check kills the copy before it looks, so the program is gone before any box is
    // needed.
    if (++checks == 3) {
      platform::process::Kill(pid);
      platform::process::Wait(pid, 5000);
    }
    return FindClientPrograms(dir_.path() + "/", names);
  };
  EXPECT_TRUE(WaitForClientPrograms(nullptr, options));
  EXPECT_EQ(dir_.Read("t.jsonl"), "");
  kestra::ui::SetFrontend(std::move(old));
}

// answers are the scripted replies in order, expected is the result of WaitForClientPrograms, and
// boxes is how many message boxes the transcript must hold.
struct BoxCase {
  const char* answers;
  bool expected;
  int boxes;
};

TEST(ClientWait, RetryAndCancelBoxes) {
  // Trace of the middle case: checks 1-3 see programs, box 1 gets Retry, check 4 still sees them,
  // box 2 gets Cancel, giving false with 2 boxes.
  const BoxCase cases[] = {
      {"Cancel\n", false, 1},
      {"Retry\nCancel\n", false, 2},
      {"Retry\n", true, 1},  // gone at the retry
  };
  for (const auto& c : cases) {
    kestra::test::TempDir dir;
    dir.Write("answers", c.answers);
    kestra::ui::ScriptConfig config;
    config.answers_file = dir / "answers";
    config.transcript_file = dir / "t.jsonl";
    auto old = kestra::ui::SetFrontend(kestra::ui::MakeScriptFrontend(config));
    kestra::log::CloseAll();
    kestra::log::SetLogBaseDir(dir.path() + "/");
    kestra::log::OpenChannel(0, "kestra.log", "KestraTool");

    int calls = 0;
    kestra::patch::ClientWaitOptions options;
    options.wait_ms = 1;
    options.quiet_checks = 2;
    // Running for the first check, the two quiet checks and the first box;
    // "gone at the retry" means the check after the first Retry finds none.
    options.find = [&](std::vector<std::string>& names) {
      ++calls;
      names = {"vd.exe", "vd.exe"};
      // With a lone Retry: checks 1-3 see two programs, the box gets Retry, check 4 finds none,
      // and the wait returns true after one box.
      if (c.expected && calls >= 4) names.clear();
      return !names.empty();
    };
    EXPECT_EQ(WaitForClientPrograms(nullptr, options), c.expected) << c.answers;
    kestra::log::CloseAll();
    std::string transcript = dir.Read("t.jsonl");
    int boxes = 0;
    // Counts each "messagebox" key, one per box; pos moves past each hit so the search goes on.
    for (std::size_t pos = 0; (pos = transcript.find("\"messagebox\"", pos)) != std::string::npos; ++pos) ++boxes;
    EXPECT_EQ(boxes, c.boxes) << c.answers;
    // The box text ends with a blank line and then each running name on its own line, JSON-escaped
    // in the transcript.
    EXPECT_NE(transcript.find("\\n\\nvd.exe\\nvd.exe\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("\"buttons\":\"RetryCancel\""), std::string::npos);
    std::string log = dir.Read("Log/kestra.log");
    // Only a wait that ends in Cancel writes an [ERROR] line.
    EXPECT_EQ(log.find("[ERROR]") != std::string::npos, !c.expected) << log;
    kestra::ui::SetFrontend(std::move(old));
  }
}

}  // namespace
