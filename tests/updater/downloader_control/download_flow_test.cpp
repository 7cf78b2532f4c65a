/*
 * Exercises the download flow that drives the downloader core. The pure helpers come first: stage
 * and error texts, the rate ring, the remaining-time text and the speed line. Then whole runs of
 * DownloadFlow go against a scripted core process, and last comes the sink that hands progress to
 * a real dialog. Each flow test writes a core script through FakeCoreSetup and runs
 * DownloadFlow::Run on the test thread. It then checks the recorded sink, the log, error boxes,
 * the session's remaining-download counter, posted main-window messages and the commands the core
 * saw. Some tests send quit from a second thread while Run polls, as the dialog's cancel or close
 * path does.
 */
#include "updater/downloader_control/download_flow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_core_fixture.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "shared/protocol/protocol.h"
#include "tests/updater/downloader_control/system_program.h"
#include "updater/ui/dialog.h"
#include "updater/ui/script_frontend.h"

namespace kestra::dlctl {
namespace {

using test::FakeCoreSetup;
using test::WaitUntil;

// ---- Pieces without a process -------------------------------------------------

TEST(StageAndErrorTexts, TablesHoldTheDialogTexts) {
  EXPECT_STREQ(StageText(0), "程序初始化...");
  EXPECT_STREQ(StageText(3), "初始化P2P网络...");
  EXPECT_STREQ(StageText(4), "P2P网络初始化错误");
  EXPECT_STREQ(StageText(7), "检查版本信息...");
  EXPECT_STREQ(StageText(8), "下载更新文件列表...");
  EXPECT_STREQ(StageText(10), "分析文件列表");
  EXPECT_STREQ(StageText(12), "扫描本地文件信息...");
  EXPECT_STREQ(StageText(13), "分析文件列表失败");
  EXPECT_STREQ(StageText(14), "正在下载...");
  EXPECT_STREQ(StageText(15), "下载完成！");
  EXPECT_STREQ(StageText(16), "退出程序");
  // Indexes with no text, including negative and far out-of-range ones, give nullptr rather than
  // an empty string.
  for (int none : {1, 2, 5, 6, 9, 11, 17, 18, -1, 1000}) EXPECT_EQ(StageText(none), nullptr) << none;

  EXPECT_STREQ(ErrorText(1), "硬盘空间不够，请清理硬盘。");
  EXPECT_STREQ(ErrorText(4), "文件写入错误，请确保修复目录的客户端不在运行中。");
  EXPECT_STREQ(ErrorText(5), "下载任务配置文件失败，请确保网络通畅。");
  EXPECT_STREQ(ErrorText(6), "下载任务验证信息失败，请确保网络通畅。");
  EXPECT_STREQ(ErrorText(8), "下载数据失败，请确保网络通畅。");
  for (int none : {0, 2, 3, 7, 9, -1}) EXPECT_EQ(ErrorText(none), nullptr) << none;
}

TEST(RateRing, AverageCountsUnwrittenEntriesAsZero) {
  // RingAverage divides the sum by the ring's full size, so one entry of 10 among ten zeros
  // averages 1.0.
  std::array<float, 10> ring{};
  EXPECT_EQ(RingAverage(ring), 0.0f);
  ring[0] = 10;
  EXPECT_EQ(RingAverage(ring), 1.0f);
  ring.fill(5);
  EXPECT_FLOAT_EQ(RingAverage(ring), 5.0f);
}

// One remaining-time case: bytes still to fetch, the averaged rate, and the expected text.
struct TimeCase {
  std::uint64_t incomplete;
  float average;
  const char* text;
};

class RemainingTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RemainingTime, FormatsHoursMinutesSecondsOrUncertain) {
  EXPECT_EQ(RemainingTimeText(GetParam().incomplete, GetParam().average), GetParam().text);
}

// The cases fit seconds = incomplete / (average * 1000), truncated. 3600000 at 1.0 gives 3600 s,
// shown 01:00:00, and 61500 at 1.0 gives 61.5 s, shown 00:01:01. At 0.2f, float rounding yields
// just under 18000 s, hence 04:59:59. 359999000 gives 359999 s, the largest shown value. The max
// uint64 over 3e38 comes to under one second, so it shows zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemainingTime,
    ::testing::Values(TimeCase{3600000, 1.0f, "01:00:00"},
                      TimeCase{3600000, 0.1f, "不确定"},  // at most 0.1 is uncertain
                      TimeCase{3600000, 0.0f, "不确定"},
                      TimeCase{3600000, -4.0f, "不确定"},
                      TimeCase{3600000, 0.2f, "04:59:59"},
                      TimeCase{0, 5.0f, "00:00:00"},
                      TimeCase{61500, 1.0f, "00:01:01"},
                      TimeCase{359999000, 1.0f, "99:59:59"},
                      TimeCase{360000000, 1.0f, "不确定"},  // more than 99 hours
                      TimeCase{std::numeric_limits<std::uint64_t>::max(), 0.2f, "不确定"},
                      TimeCase{std::numeric_limits<std::uint64_t>::max(), 3e38f, "00:00:00"}));

TEST(RateLineText, IsTheDialogsSpeedLine) {
  EXPECT_EQ(RateLine(1.0f, 0.2f, "01:00:00", 25.0f),
            "下: 1.00kB/s    上: 0.20kB/s    剩余时间: 01:00:00 (25.00%)");
  // Absurd rates still give a complete line.
  std::string huge = RateLine(3e38f, 3e38f, "不确定", 100.0f);
  // Only the length and the trailing percentage are checked, not the digits of the rates.
  EXPECT_GT(huge.size(), 80u);
  EXPECT_EQ(huge.substr(huge.size() - 9), "(100.00%)");
}

// ---- The flow against the stand-in core ---------------------------------------

class RecordingSink : public DownloadProgressSink {
 public:
  // Keeps every progress call in order, so tests can inspect the last one or search for a text.
  void SendProgress(int percent, const std::string& text) override {
    progress.emplace_back(percent, text);
  }
  // Each posted total is kept, so tests can check a total was posted exactly once.
  void PostTotal(std::uint64_t total_bytes) override { totals.push_back(total_bytes); }

  bool HasText(const std::string& text) const {
    for (const auto& [percent, t] : progress) {
      if (t == text) return true;
    }
    return false;
  }

  std::vector<std::pair<int, std::string>> progress;
  std::vector<std::uint64_t> totals;
};

// Shared by the flow tests. Members are set only at construction, so looping tests reset
// remaining_, posted_, log_ and the like themselves before each Run.
class DownloadFlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Hands any child the control still names to setup_'s Track, covering runs that leave the core
    // running.
    if (control_.child_pid() != 0) setup_.Track(control_.child_pid());
  }

  DownloaderControl::Dependencies Deps() {
    auto deps = DownloaderControl::DefaultDependencies();
    // Error boxes are recorded instead of shown, so the process-creation failure can be checked.
    deps.show_error = [this](const std::string& text) { error_boxes_.push_back(text); };
    return deps;
  }

  DownloadSession Session() {
    DownloadSession session;
    session.run_mode = [this] { return run_mode_; };
    // Holds the recursive lock while fn edits remaining_ and marks in_lock_, so
    // post_to_main_window can record whether a post happened inside it.
    session.with_remaining_downloads = [this](const std::function<void(int&)>& fn) {
      std::lock_guard lock(session_lock_);
      in_lock_ = true;
      fn(remaining_);
      in_lock_ = false;
    };
    session.set_expansion_result = [this](bool value) { expansion_result_ = value; };
    // Records each posted message with whether the remaining-downloads lock was held at the time,
    // and always reports success.
    session.post_to_main_window = [this](unsigned message) {
      posted_.push_back(message);
      posted_in_lock_.push_back(in_lock_);
      return true;
    };
    return session;
  }

  // Writes the core script, builds a fresh DownloadFlow over the shared control and sink, and runs
  // it. With no extract function given, the default counts its calls and extracts the real
  // downloader.
  int Run(const std::string& script, DownloadFlow::ExtractFunction extract = nullptr) {
    setup_.WriteScript(script);
    if (!extract) {
      extract = [this](std::string& path) {
        ++extract_calls_;
        return ExtractDownloader(setup_.Environment(), kDownloaderResourceId, path,
                                 kDownloaderVersionTag);
      };
    }
    DownloadFlow flow(control_, Session(), sink_, extract,
                      [this](bool error, const std::string& line) {
                        log_.emplace_back(error, line);
                      },
                      options_);
    const int result = flow.Run("http://127.0.0.1:1/burrow/1.0.1/task.torrent", setup_.target());
    // The outcome is copied before flow goes out of scope, so tests can read it after Run.
    outcome_ = flow.outcome();
    return result;
  }

  bool Logged(bool error, const std::string& line) const {
    for (const auto& entry : log_) {
      if (entry.first == error && entry.second == line) return true;
    }
    return false;
  }

  FakeCoreSetup setup_;
  DownloaderControl control_{Deps()};
  RecordingSink sink_;
  // Short poll and retry intervals keep runs fast. options_ is passed at each Run, so tests may
  // change it in between.
  DownloadFlowOptions options_{.poll_interval_ms = 20, .retry_interval_ms = 5};
  std::vector<std::string> error_boxes_;
  std::vector<std::pair<bool, std::string>> log_;
  std::recursive_mutex session_lock_;
  bool in_lock_ = false;
  // Modes 1 and 2 make the flow set the expansion result instead of counting a patch.
  int run_mode_ = 0;
  int remaining_ = 1;
  bool expansion_result_ = false;
  std::vector<unsigned> posted_;
  std::vector<bool> posted_in_lock_;
  int extract_calls_ = 0;
  // Set by the close thread in the sharing test to the quit count seen just before it sends its
  // own quit.
  int quits_before_close_ = -1;
  DownloadOutcome outcome_;
};

// On state 15 the flow takes remaining_ from 1 to 0 and, with none left, posts the
// download-finished message while still holding the session lock. The final progress is 100 with
// empty text, and quit is sent exactly once.
TEST_F(DownloadFlowTest, CompletionCountsThePatchAndPostsThePhaseEnd) {
  EXPECT_EQ(Run("set TotalByte 4096\n"
                "set PercentageDownloaded 50.000000\n"
                "state 14\n"
                "sleep 200\n"
                "state 15\n"),
            0);
  EXPECT_EQ(remaining_, 0);
  EXPECT_EQ(posted_, std::vector<unsigned>{kMsgDownloadFinished});
  EXPECT_EQ(posted_in_lock_, std::vector<bool>{true});
  EXPECT_FALSE(expansion_result_);
  ASSERT_FALSE(sink_.progress.empty());
  EXPECT_EQ(sink_.progress.back(), (std::pair<int, std::string>{100, ""}));
  EXPECT_EQ(sink_.totals, std::vector<std::uint64_t>{4096});
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 1);
  EXPECT_TRUE(error_boxes_.empty());
  EXPECT_FALSE(control_.has_channel());
  EXPECT_FALSE(control_.IsDownloaderRunning());
  EXPECT_EQ(log_.front(), (std::pair<bool, std::string>{false, "正在启动下载器"}));
  EXPECT_TRUE(Logged(false, "下载器启动成功，开始下载patch"));
  for (const auto& entry : log_) EXPECT_FALSE(entry.first) << entry.second;
}

// The written prefix reaches the listener between polls as well as with
// them; a core that never answers it leaves the listener uncalled.
TEST_F(DownloadFlowTest, WrittenPrefixReachesTheListenerOnlyFromACoreThatReportsIt) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::uint64_t> reported;  // every value the core answers, in order
  };
  // Each await holds the script until the core has been asked "get wpb 0", so every set answers a
  // separate query. The second script never sets the key.
  const Case cases[] = {
      {"reporting core",
       "state 14\nset WrittenPrefixByte 1000\nawait get wpb 0\nset WrittenPrefixByte 4096\n"
       "await get wpb 0\nstate 15\n",
       {1000, 4096}},
      {"core without the key", "state 14\nawait get wpb 0\nawait get wpb 0\nstate 15\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The commands seen by the core are cleared, so the counts below belong to this case's run
    // only.
    setup_.ClearCommands();
    std::vector<std::uint64_t> seen;
    options_.written_prefix_interval_ms = 5;
    options_.on_written_prefix = [&seen](std::uint64_t bytes) { seen.push_back(bytes); };
    remaining_ = 1;
    Run(c.script);
    if (control_.child_pid() != 0) setup_.Track(control_.child_pid());
    EXPECT_EQ(remaining_, 0);
    // Asked between polls while the download ran, not only with each poll.
    EXPECT_GT(setup_.Count("get wpb 0"), setup_.Count(protocol::kCmdStat));
    if (c.reported.empty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    // Values come in the core's order (two answers read together show as
    // the later one), and the last one always arrives.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.reported.back());
    std::size_t at = 0;
    for (std::uint64_t value : seen) {
      while (at < c.reported.size() && c.reported[at] != value) ++at;
      EXPECT_LT(at, c.reported.size()) << value << " was never reported, or came out of order";
    }
  }
}

// Even at zero the phase end is posted, and remaining_ does not go below zero.
TEST_F(DownloadFlowTest, CompletionWithNoRemainingDownloadsStillPostsThePhaseEnd) {
  remaining_ = 0;
  Run("state 15\n");
  EXPECT_EQ(remaining_, 0);
  EXPECT_EQ(posted_, std::vector<unsigned>{kMsgDownloadFinished});
}

// With 3 left, one completion leaves 2 and the main window is not told.
TEST_F(DownloadFlowTest, CompletionWithMorePatchesToGoPostsNothing) {
  remaining_ = 3;
  Run("state 15\n");
  EXPECT_EQ(remaining_, 2);
  EXPECT_TRUE(posted_.empty());
}

// In pack modes completion sets the expansion result and posts the pack-finished message without
// touching remaining_.
TEST_F(DownloadFlowTest, PackDownloadSetsTheExpansionResult) {
  for (int mode : {1, 2}) {
    run_mode_ = mode;
    expansion_result_ = false;
    posted_.clear();
    Run("state 15\n");
    if (control_.child_pid() != 0) setup_.Track(control_.child_pid());
    EXPECT_TRUE(expansion_result_) << mode;
    EXPECT_EQ(posted_, std::vector<unsigned>{kMsgPackFinished}) << mode;
    EXPECT_EQ(remaining_, 1) << mode;
  }
}

// State 6 with Error=DownloadTorrent gives ErrorText(5). The flow shows it as progress, logs it as
// an error and sends quit, leaving the session untouched.
TEST_F(DownloadFlowTest, ErrorShowsItsTextSendsQuitAndChangesNothing) {
  Run("set PercentageDownloaded 12.700000\n"
      "state 6\n"
      "send [Interactive]Error=DownloadTorrent\n");
  const std::string text = "下载任务配置文件失败，请确保网络通畅。";
  ASSERT_FALSE(sink_.progress.empty());
  EXPECT_EQ(sink_.progress.back().second, text);
  EXPECT_TRUE(Logged(true, "下载发生错误，错误信息：" + text));
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 1);
  EXPECT_EQ(remaining_, 1);
  EXPECT_TRUE(posted_.empty());
  EXPECT_FALSE(expansion_result_);
}

// The OpenFile error yields no text, so both the shown text and the logged detail are empty.
TEST_F(DownloadFlowTest, ErrorWithoutTextShowsAnEmptyText) {
  Run("state 14\n"
      "send [Interactive]ErrorCode=5\n"
      "send [Interactive]ErrorFile=a.pak\n"
      "send [Interactive]Error=OpenFile\n");
  ASSERT_FALSE(sink_.progress.empty());
  EXPECT_EQ(sink_.progress.back().second, "");
  EXPECT_TRUE(Logged(true, "下载发生错误，错误信息："));
  EXPECT_EQ(remaining_, 1);
}

// During state 12 the flow shows the stage text alone until the core reports a file name, then
// appends the name to it.
TEST_F(DownloadFlowTest, ScanningStateShowsTheFileNameOnceKnown) {
  Run("state 12\n"
      "sleep 300\n"
      "set FileName data\\base.pak\n"
      "sleep 300\n"
      "state 15\n");
  EXPECT_TRUE(sink_.HasText("扫描本地文件信息..."));
  EXPECT_TRUE(sink_.HasText("扫描本地文件信息...data\\base.pak"));
  // The plain stage text comes first.
  std::size_t plain = 0, named = 0;
  // plain and named hold 1-based first positions, so 0 means not found.
  for (std::size_t i = 0; i < sink_.progress.size(); ++i) {
    if (sink_.progress[i].second == "扫描本地文件信息..." && plain == 0) plain = i + 1;
    if (sink_.progress[i].second == "扫描本地文件信息...data\\base.pak" && named == 0) named = i + 1;
  }
  EXPECT_LT(plain, named);
}

// After one poll the ring holds one 10 kB/s sample, so 3600000 bytes at 1.00 need 3600 s. After
// two polls 2.00 gives 1800 s, and the upload of 2.0 averages to 0.20 and then 0.40 the same way.
TEST_F(DownloadFlowTest, DownloadingShowsRatesAndTimeLeft) {
  Run("set IncompleteByte 3600000\n"
      "set DownloadBandWidth 10.000000\n"
      "set UploadBandWidth 2.000000\n"
      "set PercentageDownloaded 25.000000\n"
      "set TotalByte 9000000\n"
      "state 14\n"
      "sleep 600\n"
      "state 15\n");
  // One rate sample of 10 kB/s in the ring averages 1.00, two average 2.00.
  EXPECT_TRUE(sink_.HasText("下: 1.00kB/s    上: 0.20kB/s    剩余时间: 01:00:00 (25.00%)"));
  EXPECT_TRUE(sink_.HasText("下: 2.00kB/s    上: 0.40kB/s    剩余时间: 00:30:00 (25.00%)"));
  bool percent_seen = false;
  for (const auto& [percent, text] : sink_.progress) percent_seen = percent_seen || percent == 25;
  EXPECT_TRUE(percent_seen);
  EXPECT_EQ(sink_.totals, std::vector<std::uint64_t>{9000000});
}

// With a signed size, a core that announces more is told to quit at the
// first poll that shows it: the download does not count, whatever the core
// does afterwards.
TEST_F(DownloadFlowTest, CoreThatAnnouncesMoreThanTheSignedSizeIsStopped) {
  // limit feeds options_.bounds.max_total_bytes; stopped tells whether 4096 announced bytes must
  // count as oversized.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    bool stopped;
  };
  const Case cases[] = {
      {"larger than signed", 4095, true},
      {"exactly the signed size", 4096, false},
      {"no signed size", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remaining_ = 1;
    log_.clear();
    options_.bounds.max_total_bytes = c.limit;
    Run("set TotalByte 4096\n"
        "state 14\n"
        "sleep 300\n"
        "state 15\n");
    if (control_.child_pid() != 0) setup_.Track(control_.child_pid());
    EXPECT_EQ(outcome_.oversized, c.stopped);
    EXPECT_EQ(outcome_.completed, !c.stopped);
    EXPECT_EQ(remaining_, c.stopped ? 1 : 0);
    // The logged line carries both the announced size and the signed size.
    EXPECT_EQ(Logged(true, "下载任务的大小4096字节超过签名的大小4095字节，下载停止"), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(outcome_.total_bytes, 4096u);
    }
  }
}

// A TotalByte that stays zero is never sent to the sink.
TEST_F(DownloadFlowTest, TotalThatStaysZeroIsNeverPosted) {
  Run("state 14\nsleep 200\nstate 15\n");
  EXPECT_TRUE(sink_.totals.empty());
  EXPECT_EQ(remaining_, 0);
}

// A small package can be complete before the answer with its size is read:
// the answer comes while the flow waits for the end, or is still waiting on
// the channel of a core that has already ended.
TEST_F(DownloadFlowTest, TotalThatArrivesAfterCompletionIsStillPosted) {
  // noquit keeps the core alive after quit, so the total set 100 ms after completion is read while
  // the flow waits for the end.
  Run("noquit\nstate 15\nsleep 100\nset TotalByte 4096\n");
  EXPECT_EQ(remaining_, 0);
  EXPECT_EQ(sink_.totals, std::vector<std::uint64_t>{4096});
}

TEST_F(DownloadFlowTest, TotalWaitingOnTheChannelOfAnEndedCoreIsPosted) {
  // Total and completion come together here, and the core can end before the total is read from
  // the channel.
  Run("set TotalByte 4096\nstate 15\n");
  EXPECT_EQ(remaining_, 0);
  EXPECT_EQ(sink_.totals, std::vector<std::uint64_t>{4096});
}

// After 31 polls following quit the flow logs a timeout and closes the channel, but does not end
// the process.
TEST_F(DownloadFlowTest, CoreThatNeverExitsAfterQuitIsLeftAfter31Polls) {
  Run("noquit\nstate 15\n");
  EXPECT_TRUE(Logged(true, "等待下载器结束超时"));
  EXPECT_EQ(remaining_, 0);
  EXPECT_FALSE(control_.has_channel());
  // Left running, never killed by the flow.
  EXPECT_TRUE(control_.IsDownloaderRunning());
  // Every poll after "quit" sent "stat": exactly 31 of them.
  ASSERT_TRUE(WaitUntil([&] { return setup_.CountAfter("quit", "stat") >= 31; }));
  EXPECT_EQ(setup_.CountAfter("quit", "stat"), 31);
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 1);
}

TEST_F(DownloadFlowTest, CoreThatEndsWithoutCompletionChangesNothing) {
  // An exit without state 15 is no completion: no quit is sent and the session stays unchanged.
  Run("state 14\nsleep 100\nexit 0\n");
  EXPECT_EQ(remaining_, 1);
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 0);
  EXPECT_FALSE(control_.has_channel());
}

TEST_F(DownloadFlowTest, GarbageFromTheCoreDoesNotStopTheDownload) {
  // Non-printable bytes, an overflowing state, out-of-range percentages, an unterminated line, a
  // flood of lines and an empty line all precede a normal run. Completion must still count, and
  // every shown percent stays within 0 to 100.
  Run("send \x01\x02\x03\n"
      "send [Interactive]P2PState=99999999999999\n"
      "send [Interactive]PercentageDownloaded=1e999\n"
      "send [Interactive]PercentageDownloaded=-50\n"
      "raw [Interactive]no line feed yet\n"
      "flood 5000\n"
      "send \n"
      "state 14\n"
      "sleep 100\n"
      "state 15\n");
  EXPECT_EQ(remaining_, 0);
  for (const auto& [percent, text] : sink_.progress) {
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
  }
}

TEST_F(DownloadFlowTest, QuitFromTheCancelPathEndsTheFlowWithoutSuccess) {
  std::thread cancel([this] {
    // The dialog's thread, while the worker polls.
    WaitUntil([this] { return setup_.Count(protocol::kCmdStat) >= 3; });
    control_.SendDownloaderCommand(protocol::kCmdQuit);
  });
  Run("set PercentageDownloaded 10.000000\nstate 14\n");
  cancel.join();
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 1);
  EXPECT_EQ(remaining_, 1);
  EXPECT_TRUE(posted_.empty());
  EXPECT_FALSE(control_.has_channel());
}

// The sharing download: the package is complete at once, and the core keeps
// serving it well past the polls an ordinary download waits after "quit",
// until the dialog's close tells it to quit.
TEST_F(DownloadFlowTest, SharingDownloadKeepsTheCoreServingUntilTheClose) {
  // With KeepServing the flow keeps polling after completion without sending quit; only the close
  // thread's quit ends it.
  options_.after_completion = AfterCompletion::KeepServing;
  constexpr int kPollsWhileServing = 45;  // beyond the 31 an ordinary flow waits
  std::thread close([this] {
    WaitUntil([this] { return setup_.Count(protocol::kCmdStat) >= kPollsWhileServing; });
    // Nobody asked the core to quit while it served.
    quits_before_close_ = setup_.Count(protocol::kCmdQuit);
    control_.SendDownloaderCommand(protocol::kCmdQuit);
  });
  Run("set TotalByte 4096\nstate 15\n");
  close.join();
  EXPECT_EQ(quits_before_close_, 0);
  EXPECT_GE(setup_.Count(protocol::kCmdStat), kPollsWhileServing);
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 1);
  // Completion is reported as for any download (the dialog ignores it then).
  EXPECT_EQ(remaining_, 0);
  EXPECT_EQ(posted_, std::vector<unsigned>{kMsgDownloadFinished});
  EXPECT_EQ(sink_.totals, std::vector<std::uint64_t>{4096});
  // Progress went to the dialog until completion only.
  ASSERT_FALSE(sink_.progress.empty());
  EXPECT_EQ(sink_.progress.back(), (std::pair<int, std::string>{100, ""}));
  // Under five progress calls shows the sink stopped at completion instead of getting updates
  // through the serving polls.
  EXPECT_LT(sink_.progress.size(), 5u) << ::testing::PrintToString(sink_.progress);
  EXPECT_FALSE(Logged(true, "等待下载器结束超时"));
  EXPECT_FALSE(control_.has_channel());
  EXPECT_FALSE(control_.IsDownloaderRunning());
}

// Keeping the core serving follows only a completion; after an error the flow still sends quit and
// the core ends.
TEST_F(DownloadFlowTest, SharingDownloadThatFailsStillQuits) {
  options_.after_completion = AfterCompletion::KeepServing;
  Run("state 6\nsend [Interactive]Error=DownloadTorrent\n");
  EXPECT_EQ(setup_.Count(protocol::kCmdQuit), 1);
  EXPECT_EQ(remaining_, 1);
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(Logged(true, "下载发生错误，错误信息：下载任务配置文件失败，请确保网络通畅。"));
  EXPECT_FALSE(control_.IsDownloaderRunning());
}

// Each failed extraction logs the attempts left, counting 4 down to 0. After the fifth, the flow
// logs failure and returns 0 without starting a core.
TEST_F(DownloadFlowTest, FiveFailedExtractionsGiveUp) {
  int calls = 0;
  EXPECT_EQ(Run("", [&](std::string&) {
              ++calls;
              return false;
            }),
            0);
  EXPECT_EQ(calls, 5);
  std::vector<std::pair<bool, std::string>> expected = {{false, "正在启动下载器"}};
  for (int left = 4; left >= 0; --left) {
    expected.emplace_back(false, "下载器启动失败，重新尝试。剩余尝试次数:" +
                                     std::to_string(left) + "次");
  }
  expected.emplace_back(true, "下载器启动失败!");
  EXPECT_EQ(log_, expected);
  EXPECT_TRUE(sink_.progress.empty());
  EXPECT_FALSE(control_.has_channel());
  EXPECT_EQ(remaining_, 1);
}

TEST_F(DownloadFlowTest, ExtractionThatSucceedsOnTheThirdAttempt) {
  int calls = 0;
  Run("state 15\n", [&](std::string& path) {
    if (++calls < 3) return false;
    return ExtractDownloader(setup_.Environment(), kDownloaderResourceId, path, "Vandor-1.0");
  });
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Logged(false, "下载器启动失败，重新尝试。剩余尝试次数:4次"));
  EXPECT_TRUE(Logged(false, "下载器启动失败，重新尝试。剩余尝试次数:3次"));
  EXPECT_FALSE(Logged(false, "下载器启动失败，重新尝试。剩余尝试次数:2次"));
  EXPECT_EQ(remaining_, 0);
}

// Extraction succeeds, but the path names a plain text file. The flow logs a start, the control
// shows the creation error with the not-a-program code, and no progress follows.
TEST_F(DownloadFlowTest, ProcessThatCannotBeCreatedEndsTheFlowAtOnce) {
  std::string not_a_program = setup_.bin_dir() + "/plain.txt";
  ASSERT_TRUE(platform::fs::WriteWholeFile(not_a_program, "text"));
  Run("", [&](std::string& path) {
    path = not_a_program;
    return true;
  });
  EXPECT_EQ(error_boxes_,
            std::vector<std::string>{"启动下载器内核进程失败, 错误码: " + std::to_string(test::kNotAProgramError)});
  EXPECT_TRUE(Logged(false, "下载器启动成功，开始下载patch"));
  EXPECT_TRUE(sink_.progress.empty());
  EXPECT_EQ(remaining_, 1);
  EXPECT_FALSE(control_.has_channel());
}

// ---- The sink over a real dialog ----------------------------------------------

class RecordingDialog : public ui::Dialog {
 public:
  using ui::Dialog::Dialog;
  // Custom message the worker posts last to end the modal loop.
  static constexpr unsigned kEnd = 0x7000;
  std::vector<std::pair<int, std::string>> progress;
  std::vector<std::uint64_t> totals;

 protected:
  ui::LResult OnMessage(unsigned message, ui::WParam wparam, ui::LParam lparam) override {
    if (message == kMsgProgress) {
      // The sink hands over a heap block in lparam; taking it into a unique_ptr frees it once the
      // entry is recorded.
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lparam));
      progress.emplace_back(static_cast<int>(wparam), *text);
    } else if (message == kMsgTotalSize) {
      std::unique_ptr<std::uint64_t> total(reinterpret_cast<std::uint64_t*>(lparam));
      totals.push_back(*total);
    } else if (message == kEnd) {
      EndDialog(0);
    }
    return 0;
  }
};

TEST(DialogProgressSink, HandsHeapBlocksToTheDialog) {
  kestra::test::TempDir dir;
  ui::ScriptConfig config;
  config.transcript_file = dir / "transcript.jsonl";
  ui::ScriptFrontend frontend(config);
  RecordingDialog dialog(ui::DialogTemplate{}, &frontend);
  // Sink calls come from another thread while RunModal handles the messages; the end message is
  // posted after the three sink calls.
  std::thread worker([&] {
    DialogProgressSink sink(&dialog);
    sink.SendProgress(42, "正在下载...");
    sink.PostTotal(5000000000u);
    sink.SendProgress(100, "");
    dialog.Post(RecordingDialog::kEnd);
  });
  dialog.RunModal();
  worker.join();
  EXPECT_EQ(dialog.progress, (std::vector<std::pair<int, std::string>>{{42, "正在下载..."},
                                                                       {100, ""}}));
  EXPECT_EQ(dialog.totals, std::vector<std::uint64_t>{5000000000u});

  // After the dialog has ended nothing reaches it (and nothing is handed over).
  DialogProgressSink late(&dialog);
  late.SendProgress(7, "late");
  late.PostTotal(7);
  EXPECT_EQ(dialog.progress.size(), 2u);
  EXPECT_EQ(dialog.totals.size(), 1u);

  // A null dialog is accepted, and both calls return without effect.
  DialogProgressSink nowhere(nullptr);
  nowhere.SendProgress(1, "x");  // no dialog: nothing happens
  nowhere.PostTotal(1);
}

}  // namespace
}  // namespace kestra::dlctl
