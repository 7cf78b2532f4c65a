/*
 * Tests the updater dialog CkestraDlg through the script frontend. Each test calls Run, which
 * swaps the dialog's services for recording lambdas and may start a worker thread that posts
 * messages to the dialog. Run then runs the dialog modally until it ends and reads the transcript
 * back. Tests compare the lines after the fixed set-up lines with expected JSON events, and the
 * recorded service calls with an expected order. Scripted answers and clicks drive message boxes
 * and control clicks. The worker ends the dialog by posting kMsgClose unless a test turns that
 * off, and Run waits for the worker before the dialog is destroyed.
 */
#include "updater/app/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/updater/app/dialog_harness.h"
#include "updater/app/controls/bitmap.h"
#include "updater/app/install.h"
#include "updater/config/endpoints.h"
#include "tests/support/wait_until.h"

namespace kestra::app {
namespace {

using test::Joined;
using test::ScriptedInstall;

// A safety bound on the wait for a worker's end, not a timing check.
constexpr int kWorkerBoundMs = 60000;

// The transcript lines of the initial set-up.
// The installation has no "btn.bmp": the cancel button is labelled instead.
const std::vector<std::string> kInitLines = {
    R"({"event":"text","control":1008,"text":"取消"})",
    R"({"event":"text","control":1002,"text":""})",
    R"({"event":"text","control":1003,"text":""})",
    R"({"event":"text","control":1005,"text":""})",
    R"({"event":"text","control":1004,"text":""})",
    R"({"event":"text","control":1006,"text":"更新进度"})",
    R"({"event":"title","text":"《Vandor》更新"})",
};
// Expected as the final transcript line whenever a test checks how the dialog ended.
const std::string kEnd = R"({"event":"end","result":1})";

// The notice fetch of these tests fails at once, so that its 2030 (with
// lParam 0) shows nothing.
NoticeFetchResult FailingFetch(const config::SplitUrlResult&, std::string_view) {
  // Ignores both arguments and returns a failed result with empty text and an error string,
  // without any network access.
  return NoticeFetchResult{false, "", "refused"};
}

// Everything a test inspects once the dialog has ended and been destroyed.
struct RunResult {
  std::vector<std::string> after_init;  // transcript without the set-up lines
  std::vector<std::string> all;
  // Both countdown values are read from the dialog right after RunModal returns, while it still
  // exists.
  int countdown_total = 0;
  int countdown_remaining = 0;
  // Appended through note under calls_mutex, so the order is the order in which the services ran.
  std::vector<std::string> calls;  // services the dialog called, in order
  std::vector<std::string> opened;  // urls handed to the opener
};

// Each test gets a fresh ScriptedInstall with its own update.ini. Repeated Run calls in one test
// share it, so files such as btn.bmp persist between those runs.
class DialogTest : public ::testing::Test {
 protected:
  // Runs the dialog; `worker` runs on the worker thread the dialog starts and
  // the harness posts 1126 after it, unless close is false.
  RunResult Run(std::function<void(CkestraDlg&)> worker, const std::string& answers = "",
                const std::string& clicks = "", bool close = true,
                std::function<void(DialogServices&, RunResult&)> adjust = {}) {
    RunResult result;
    // Serialises appends from whichever threads call the services.
    std::mutex calls_mutex;
    auto note = [&](std::string what) {
      std::lock_guard<std::mutex> lock(calls_mutex);
      result.calls.push_back(std::move(what));
    };
    // install_root comes from root(), which ends in a slash.
    DialogServices services;
    services.install_root = install_.root();
    services.fetch_notice = FailingFetch;
    services.set_cancel_flag = [&] { note("cancel_flag"); };
    services.quit_downloader = [&] { note("quit_downloader"); };
    services.install_packages = [&](CkestraDlg&) { note("install_packages"); };
    services.install_pack = [&](CkestraDlg&) { note("install_pack"); };
    // Records the url twice: in calls with an "open " prefix, and in opened. The return of 42 is
    // what OpenedLinkBecomesVisited treats as a successful open.
    services.open_url = [&](std::string_view url) {
      note("open " + std::string(url));
      result.opened.emplace_back(url);
      return 42;
    };
    // The close handler lets the worker go; the dialog stays until the
    // worker's last use of it is behind.
    auto worker_done = std::make_shared<WorkerDone>();
    // Without a worker, start_worker keeps its default. CancelAnsweredNoKeepsTheDialog then sees
    // only cancel_flag on close.
    if (worker) {
      // The int argument is ignored. The dialog is captured by reference, which holds because Run
      // keeps the dialog alive until worker_done is set or the bound runs out.
      services.start_worker = [worker, close, worker_done](CkestraDlg& dialog, int) {
        return std::thread([worker, close, worker_done, &dialog] {
          worker(dialog);
          // Posted after the worker's body, so the close queues behind every message the worker
          // posted, and the expected events come before kEnd.
          if (close) dialog.Post(kMsgClose, 0, 0);
          // Set after the worker's last use of the dialog; this is the point the wait at the end
          // of the block waits for.
          worker_done->Set();
        });
      };
    }
    // Runs last, so a test can replace or wrap any service built above, including start_worker,
    // and can capture result.
    if (adjust) adjust(services, result);
    // Frontend rewrites the answers and clicks files and deletes the old transcript, so the
    // transcript holds only this run's lines.
    std::unique_ptr<ui::Frontend> frontend = install_.Frontend(answers, clicks);
    {
      // Scoped to this block, so the dialog is destroyed only after the worker is done and before
      // the transcript is read.
      CkestraDlg dialog(0, services, frontend.get());
      dialog.RunModal();
      result.countdown_total = dialog.countdown_total();
      result.countdown_remaining = dialog.countdown_remaining();
      // Let a worker that posted the close finish before the dialog goes.
      if (dialog.worker_thread().joinable()) dialog.worker_thread().join();
      // The result of the bounded wait is not checked; the wait only keeps the dialog alive for
      // the worker.
      if (worker) worker_done->WaitFor(kWorkerBoundMs);
    }
    result.all = install_.Transcript();
    // skip counts leading lines that equal kInitLines in order and stops at the first mismatch. If
    // btn.bmp is a picture, the first line is not the cancel label, so skip stays 0 and after_init
    // is the whole transcript.
    std::size_t skip = 0;
    while (skip < kInitLines.size() && skip < result.all.size() && result.all[skip] == kInitLines[skip]) ++skip;
    // The cast makes the iterator offset a signed difference type.
    result.after_init.assign(result.all.begin() + static_cast<std::ptrdiff_t>(skip), result.all.end());
    return result;
  }

  ScriptedInstall install_;
};

TEST_F(DialogTest, InitialSetUpShowsTitleAndTextsInOrder) {
  // An empty worker posts nothing, so after the set-up only the close's end line remains.
  RunResult r = Run([](CkestraDlg&) {});
  ASSERT_GE(r.all.size(), kInitLines.size());
  // The first 7 lines, one per entry of kInitLines, must match exactly and in order.
  EXPECT_EQ(Joined(std::vector<std::string>(r.all.begin(), r.all.begin() + 7)), Joined(kInitLines));
  EXPECT_EQ(Joined(r.after_init), kEnd + "\n");
}

// The installation's picture, or a damaged one, or none: the button gets its
// label only when there is no picture to show.
TEST_F(DialogTest, CancelButtonIsLabelledWhenItsPictureIsMissing) {
  // A 4 by 2 picture at three bytes per pixel needs 4*2*3 = 24 bytes, all set to 0x80.
  controls::Bitmap picture;
  picture.width = 4;
  picture.height = 2;
  picture.rgb.assign(4 * 2 * 3, 0x80);
  // Three btn.bmp cases: missing, present but not a decodable bitmap, and a valid 24-bit encoding.
  const struct {
    const char* name;
    std::string file;  // empty: no btn.bmp
    bool labelled;
  } cases[] = {
      {"no file", "", true},
      {"not a bitmap", "BM broken", true},
      {"a picture", controls::EncodeBmp24(picture), false},
  };
  const std::string label = R"({"event":"text","control":1008,"text":"取消"})";
  for (const auto& c : cases) {
    // Removed before each case because install_ persists across the three runs in this test.
    platform::fs::RemoveFile(install_.dir() / "btn.bmp");
    if (!c.file.empty()) install_.dir().Write("btn.bmp", c.file);
    RunResult r = Run([](CkestraDlg&) {});
    bool found = false;
    // Searches all lines rather than after_init, because when the label line is present the set-up
    // skip would remove it.
    for (const std::string& line : r.all) found = found || line == label;
    EXPECT_EQ(found, c.labelled) << c.name;
  }
}

// One row of MessageTable: send runs on the worker thread before the harness posts the close.
struct MessageCase {
  const char* name;
  std::function<void(CkestraDlg&)> send;
  std::vector<std::string> events;  // transcript lines after set-up, before the end
  std::vector<std::string> calls;   // services called, besides the close's own
  // Turned off where the calls depend on when the close is processed.
  bool check_calls = true;
};

TEST_F(DialogTest, MessageTable) {
  // Worked sizes: 5000000000 minus 2^32 (4294967296) leaves 705032704. 0xFFFFFFFF read as a signed
  // 32-bit value is -1.
  const std::vector<MessageCase> cases = {
      {"status line", [](CkestraDlg& d) { d.Post(kMsgStatusText, 0, NewTextParam("正在获取更新列表...")); },
       {R"({"event":"text","control":1004,"text":"正在获取更新列表..."})"}, {}},
      {"package name", [](CkestraDlg& d) { d.Post(kMsgStatusText, 1, NewTextParam("patch1.0.6.tq")); },
       {R"({"event":"text","control":1002,"text":"patch1.0.6.tq"})"}, {}},
      {"status with wParam 2 changes nothing",
       [](CkestraDlg& d) { d.Post(kMsgStatusText, 2, NewTextParam("x")); }, {}, {}},
      {"status without text changes nothing", [](CkestraDlg& d) { d.Post(kMsgStatusText, 0, 0); }, {}, {}},
      {"total size shows the low 32 bits",
       [](CkestraDlg& d) { d.Post(kMsgTotalSize, 0, NewSizeParam(5000000000ull)); },
       {R"({"event":"text","control":1003,"text":"705032704 byte"})"}, {}},
      {"total size above 2^31 in its low bits shows them signed",
       [](CkestraDlg& d) { d.Post(kMsgTotalSize, 0, NewSizeParam(0xFFFFFFFFull)); },
       {R"({"event":"text","control":1003,"text":"-1 byte"})"}, {}},
      {"progress half of a million",
       [](CkestraDlg& d) {
         // With a total of 1000000, progress 50 shows 50 percent of it, 500000, on control 1005.
         // The text goes to 1004 before the bar moves.
         d.Post(kMsgTotalSize, 0, NewSizeParam(1000000));
         d.Send(kMsgProgress, 50, NewTextParam("下: 1.00kB/s"));
       },
       {R"({"event":"text","control":1003,"text":"1000000 byte"})",
        R"({"event":"text","control":1004,"text":"下: 1.00kB/s"})",
        R"({"event":"progress","control":1000,"value":50})",
        R"({"event":"text","control":1005,"text":"500000"})"},
       {}},
      {"progress zero empties the downloaded bytes",
       [](CkestraDlg& d) {
         d.Post(kMsgTotalSize, 0, NewSizeParam(1000000));
         // Progress 0 with no text writes nothing to 1004 and empties 1005.
         d.Send(kMsgProgress, 0, 0);
       },
       {R"({"event":"text","control":1003,"text":"1000000 byte"})",
        R"({"event":"progress","control":1000,"value":0})", R"({"event":"text","control":1005,"text":""})"},
       {}},
      {"progress before any size shows no bytes",
       [](CkestraDlg& d) { d.Send(kMsgProgress, 70, 0); },
       {R"({"event":"progress","control":1000,"value":70})", R"({"event":"text","control":1005,"text":""})"},
       {}},
      {"download finished switches to installing; later progress is ignored",
       [](CkestraDlg& d) {
         d.Post(kMsgDownloadFinished, 0, 0);
         // The later progress adds no line: the expected events are only the four written by the
         // finish.
         d.Send(kMsgProgress, 50, NewTextParam("ignored"));
       },
       {R"({"event":"visible","control":1008,"visible":false})",
        R"({"event":"text","control":1005,"text":""})", R"({"event":"progress","control":1000,"value":100})",
        R"({"event":"text","control":1004,"text":"下载数据完毕, 正在进行解压..."})"},
       // Whether the install step runs depends on whether the close is already
       // waiting when the step processes the queue (tested on its own below).
       {}, false},
      {"pack download finished runs the pack installer step",
       [](CkestraDlg& d) { d.Post(kMsgPackFinished, 0, 0); }, {}, {"install_pack"}},
      {"notice text", [](CkestraDlg& d) { d.Post(kMsgNoticeText, 0, NewTextParam("维护公告\r\n第二行")); },
       {R"({"event":"text","control":1020,"text":"维护公告\r\n第二行"})"}, {}},
      {"notice without text changes nothing", [](CkestraDlg& d) { d.Post(kMsgNoticeText, 0, 0); }, {}, {}},
      {"countdown messages leave no trace on screen",
       [](CkestraDlg& d) { d.Post(kMsgCountdown, 0, 120); }, {}, {}},
  };
  // Every case runs in a fresh dialog, and the transcript is reset by Frontend.
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.send);
    std::vector<std::string> expected = c.events;
    expected.push_back(kEnd);
    EXPECT_EQ(Joined(r.after_init), Joined(expected));
    // Only the transcript is checked for rows whose calls depend on timing.
    if (!c.check_calls) continue;
    std::vector<std::string> calls = c.calls;
    // The close, with the worker's handle still held: the downloader is told
    // to quit and the worker is left behind.
    calls.push_back("cancel_flag");
    calls.push_back("quit_downloader");
    // The row's own calls must come before the close's cancel_flag and quit_downloader.
    EXPECT_EQ(Joined(r.calls), Joined(calls));
  }
}

TEST_F(DialogTest, CountdownTakesOnlySecondsNotBelowZero) {
  RunResult r = Run([](CkestraDlg& d) {
    // A negative count is ignored, so total and remaining both stay at the 120 set first.
    d.Post(kMsgCountdown, 0, 120);
    d.Post(kMsgCountdown, 0, -1);
  });
  EXPECT_EQ(r.countdown_total, 120);
  EXPECT_EQ(r.countdown_remaining, 120);
  // Zero is accepted and replaces the default.
  RunResult zero = Run([](CkestraDlg& d) { d.Post(kMsgCountdown, 0, 0); });
  EXPECT_EQ(zero.countdown_total, 0);
  RunResult untouched = Run([](CkestraDlg&) {});
  // Without any countdown message, the total keeps its default of 30.
  EXPECT_EQ(untouched.countdown_total, 30);
}

TEST_F(DialogTest, DownloadFinishedIsIgnoredOnceFinishing) {
  // Shared so that both the worker lambda and the replaced install_packages hold the same flag.
  auto installed = std::make_shared<std::atomic<bool>>(false);
  RunResult r = Run(
      [installed](CkestraDlg& d) {
        d.Post(kMsgDownloadFinished, 0, 0);
        // Posting the second finish only after install_packages has run guarantees it arrives
        // while the dialog is finishing.
        kestra::test::WaitUntil([&] { return installed->load(); });
        d.Post(kMsgDownloadFinished, 0, 0);
      },
      "", "", true, [installed](DialogServices& s, RunResult& result) {
        // Runs on the dialog's side and pushes to calls directly, marking the dialog as finishing
        // as completion does.
        s.install_packages = [&result, installed](CkestraDlg& d) {
          result.calls.push_back("install_packages");
          d.set_finishing(true);  // what completion does
          *installed = true;
        };
      });
  int hidden = 0;
  for (const auto& l : r.after_init)
    if (l == R"({"event":"visible","control":1008,"visible":false})") ++hidden;
  // Only the first finish hides the cancel button; the second one leaves no trace.
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(Joined(r.calls), "install_packages\ncancel_flag\nquit_downloader\n");
}

TEST_F(DialogTest, CloseWaitingBehindDownloadFinishedInstallsNothing) {
  // Run gets no worker, so it neither joins nor waits; this start_worker posts both messages
  // itself and returns an empty thread.
  RunResult r = Run({}, "", "", false, [](DialogServices& s, RunResult&) {
    s.start_worker = [](CkestraDlg& d, int) {
      // Both wait in the queue before the first is served; the close is served
      // while the step processes the waiting messages.
      d.Post(kMsgDownloadFinished, 0, 0);
      d.Post(kMsgClose, 0, 0);
      return std::thread();
    };
  });
  EXPECT_EQ(r.after_init.back(), kEnd);
  // The close is handled during the finish step, so the install step never runs.
  for (const auto& call : r.calls) EXPECT_NE(call, "install_packages");
}

TEST_F(DialogTest, CancelConfirmedEndsTheDialogAtOnce) {
  // No worker message ever closes it: only the player's Yes does.
  RunResult r = Run([](CkestraDlg&) {}, "Yes\n", "0 1008\n", /*close=*/false);
  const std::vector<std::string> expected = {
      R"({"event":"click","control":1008,"ignored":false})",
      R"({"event":"messagebox","caption":"取消确认","text":"是否真的希望取消？\n","buttons":"YesNo","icon":"none","answer":"Yes"})",
      kEnd};
  EXPECT_EQ(Joined(r.after_init), Joined(expected));
  // The worker was running: the downloader is told to quit and the worker is left.
  EXPECT_EQ(Joined(r.calls), "cancel_flag\nquit_downloader\n");
}

TEST_F(DialogTest, CancelAnsweredNoKeepsTheDialog) {
  // No worker and two clicks on 1008: the first box is answered No and the dialog goes on; the
  // second is answered Yes and ends it.
  RunResult r = Run({}, "No\nYes\n", "0 1008\n20 1008\n", false);
  const std::vector<std::string> expected = {
      R"({"event":"click","control":1008,"ignored":false})",
      R"({"event":"messagebox","caption":"取消确认","text":"是否真的希望取消？\n","buttons":"YesNo","icon":"none","answer":"No"})",
      R"({"event":"click","control":1008,"ignored":false})",
      R"({"event":"messagebox","caption":"取消确认","text":"是否真的希望取消？\n","buttons":"YesNo","icon":"none","answer":"Yes"})",
      kEnd};
  EXPECT_EQ(Joined(r.after_init), Joined(expected));
  // Without a worker there is nobody to stop.
  EXPECT_EQ(Joined(r.calls), "cancel_flag\n");
}

TEST_F(DialogTest, CancelAfterInstallationBeganIsNotPossible) {
  // Copied so the worker lambda can watch the transcript without capturing the fixture.
  std::string transcript = install_.transcript_path();
  RunResult r = Run(
      [transcript](CkestraDlg& d) {
        // Close only after the player's click was seen and ignored.
        EXPECT_TRUE(test::WaitForLine(transcript, R"("control":1008,"ignored":true)"));
        d.Post(kMsgClose, 0, 0);
      },
      "Yes\n", "100 1008\n", false, [](DialogServices& s, RunResult&) {
        // Keeps the start_worker built by Run, which runs the lambda above, and wraps it so the
        // finish is queued first.
        auto worker = s.start_worker;
        s.start_worker = [worker](CkestraDlg& d, int mode) {
          // Finishing therefore starts before the scripted click, which the dialog then records as
          // ignored.
          d.Post(kMsgDownloadFinished, 0, 0);  // before any click can come
          return worker(d, mode);
        };
      });
  bool box = false;
  for (const auto& l : r.after_init) box = box || l.find("messagebox") != std::string::npos;
  // Once installation has begun, the click opens no confirmation box at all.
  EXPECT_FALSE(box) << Joined(r.after_init);
  EXPECT_EQ(r.after_init.back(), kEnd);
}

TEST_F(DialogTest, LinkThatCannotBeOpenedReportsAndStaysUnvisited) {
  // Starts true so the check fails if the worker never reads the flag.
  bool visited = true;
  RunResult r = Run(
      [this, &visited](CkestraDlg& d) {
        EXPECT_TRUE(test::WaitForLine(install_.transcript_path(), "Unable to open hyperlink"));
        // Read on the worker thread once the warning text has reached the transcript.
        visited = d.Link(kIdPatchLink)->visited();
      },
      "", "0 1010\n", true, [](DialogServices& s, RunResult&) {
        // An opener result of 26 produces the sharing-violation warning shown in the expected box.
        s.open_url = [](std::string_view) { return 26; };
      });
  const std::vector<std::string> expected = {
      R"({"event":"click","control":1010,"ignored":false})",
      R"({"event":"open_url","url":")" + config::endpoints::PatchDownloadPageUrl() + R"("})",
      R"({"event":"messagebox","caption":"《Vandor》更新","text":"Unable to open hyperlink:\n\nA sharing violation occurred. ","buttons":"OK","icon":"warning","answer":"OK"})",
      kEnd};
  EXPECT_EQ(Joined(r.after_init), Joined(expected));
  EXPECT_FALSE(visited);
}

TEST_F(DialogTest, OpenedLinkBecomesVisited) {
  // Starts false so the check passes only if the worker saw the flag set.
  bool visited = false;
  RunResult r = Run(
      [this, &visited](CkestraDlg& d) {
        EXPECT_TRUE(test::WaitForLine(install_.transcript_path(), R"("event":"open_url")"));
        // The flag is set on the UI thread right after the open.
        d.Send(kMsgStatusText, 2, 0);
        visited = d.Link(kIdHomeLink)->visited();
      },
      "", "0 1012\n");
  EXPECT_TRUE(visited);
  EXPECT_EQ(Joined(r.opened), config::endpoints::GameHomePageUrl() + "\n");
}

TEST_F(DialogTest, NoticeScrollRepaintsThroughTimerTwoOnce) {
  // install_pack is replaced by a wheel turn over the notice, so a pack finish starts the scroll.
  RunResult r = Run(
      [this](CkestraDlg& d) {
        d.Post(kMsgPackFinished, 0, 0);
        EXPECT_TRUE(test::WaitForLine(install_.transcript_path(), R"({"event":"timer","id":2,"killed":true})"));
      },
      "", "", true, [](DialogServices& s, RunResult&) {
        // On the UI thread: the player turns the wheel over the notice.
        s.install_pack = [](CkestraDlg& d) { d.NoticeMouse(kIdNotice, ui::gui::NoticeInput::MouseWheel, false); };
      });
  // The scroll sets timer 2 with a 1 ms period and kills it once, with nothing else drawn.
  const std::vector<std::string> expected = {R"({"event":"timer","id":2,"period_ms":1})",
                                             R"({"event":"timer","id":2,"killed":true})", kEnd};
  EXPECT_EQ(Joined(r.after_init), Joined(expected));
}

// The real opener: the desktop's xdg-open (a recording stand-in on PATH) gets
// the link; when it fails, the handler registered for web pages does.
TEST_F(DialogTest, LinkClickGoesToTheDesktopOpenerFirst) {
  const test::TempDir& dir = install_.dir();
  std::string record = dir / "opened.txt";
  // Writes a shell script into dir/bin and marks it executable.
  auto tool = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(platform::fs::MakeDirectories(dir / "bin"));
    ASSERT_TRUE(platform::fs::WriteWholeFile(dir / ("bin/" + name), "#!/bin/sh\n" + body));
    ASSERT_TRUE(platform::fs::SetExecutable(dir / ("bin/" + name)));
  };
  // This xdg-open records its argument and exits with status 4, a failure, so the dialog falls
  // back to the registered handler.
  tool("xdg-open", "echo \"xdg-open $1\" >> " + record + "\nexit 4\n");
  // xdg-mime names web.desktop, which is found under XDG_DATA_HOME/applications. Its Exec line
  // runs the browser script with %u replaced by the url.
  tool("xdg-mime", "echo web.desktop\n");
  tool("browser", "echo \"browser $1\" >> " + record + "\n");
  dir.Write("share/applications/web.desktop", "[Desktop Entry]\nExec=" + (dir / "bin/browser") + " %u\n");
  // PATH is saved so it can be restored after the run.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // dir/bin comes first, so these scripts shadow any real tools.
  setenv("PATH", (dir / "bin:/usr/bin:/bin").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  bool visited = false;
  RunResult r = Run(
      [&](CkestraDlg& d) {
        // The browser line is the last one written, so waiting for it means both tools have run.
        EXPECT_TRUE(test::WaitForLine(record, "browser "));
        d.Send(kMsgStatusText, 2, 0);
        visited = d.Link(kIdManualLink)->visited();
      },
      "", "0 1011\n", true, [](DialogServices& s, RunResult&) { s.open_url = nullptr; });
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  std::string url = config::endpoints::ManualUpdatePageUrl();
  // The same url reaches xdg-open first and the browser second.
  EXPECT_EQ(Joined(test::ReadLines(record)), "xdg-open " + url + "\nbrowser " + url + "\n");
  EXPECT_TRUE(visited);
}

TEST_F(DialogTest, LinksAndLogosOpenTheirPages) {
  RunResult r = Run(
      [this](CkestraDlg&) {
        // 1017 is the last scripted click; the worker waits until it is recorded before letting
        // the close through.
        EXPECT_TRUE(test::WaitForLine(install_.transcript_path(), R"("control":1017)"));
        EXPECT_TRUE(test::WaitForLine(install_.transcript_path(), R"(open_url)"));
      },
      "", "0 1010\n0 1011\n0 1012\n0 1019\n0 1021\n0 1016\n0 1017\n");
  const std::vector<std::string> urls = {
      config::endpoints::PatchDownloadPageUrl(), config::endpoints::ManualUpdatePageUrl(),
      config::endpoints::GameHomePageUrl(),      config::endpoints::MaintenanceNewsUrl(),
      config::endpoints::ForumThreadUrl(),       config::endpoints::MakerHomePageUrl(),
      config::endpoints::GameHomePageUrl()};
  // Urls are opened in click order.
  EXPECT_EQ(Joined(r.opened), Joined(urls));
  EXPECT_NE(urls[0].find("/download/patch.html"), std::string::npos);
  EXPECT_NE(urls[1].find("/introduce/newcomer/mend.html"), std::string::npos);
  EXPECT_NE(urls[3].find("/news/maint.html"), std::string::npos);
  EXPECT_NE(urls[4].find("/viewthread.php?tid=1345657"), std::string::npos);
  int open_events = 0;
  for (const auto& l : r.after_init) open_events += l.find(R"("event":"open_url")") != std::string::npos;
  // One open_url event per click, seven in all.
  EXPECT_EQ(open_events, 7);
}

}  // namespace
}  // namespace kestra::app
