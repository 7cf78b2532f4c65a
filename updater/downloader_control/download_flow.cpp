/*
 * Runs one download through the external downloader core. It extracts the core's executable,
 * starts it, and polls it until it ends, turning each status into a percentage and a text for a
 * progress sink and into a DownloadOutcome. Control flows Run, then StartDownloader, then
 * WatchDownloader. WatchDownloader's loop sleeps, polls, and passes each status through
 * StopOversized, ShowStatus and PostTotalOnce. A completed or failed download sends the quit
 * command, and the loop then waits a bounded number of polls for the process to go. Completion
 * reaches the session through its optional hooks. Run resets the rate rings and flags, so one flow
 * object can run again.
 */
#include "updater/downloader_control/download_flow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"
#include "shared/protocol/protocol.h"
#include "updater/downloader_control/extract.h"
#include "updater/log/log.h"
#include "updater/ui/dialog.h"

namespace kestra::dlctl {
namespace {

// Indexed by the core's state; nullptr entries show no stage text. The downloading and completed
// states get their text or handling in ShowStatus instead.
constexpr const char* kStageTexts[kStateCount] = {
    "程序初始化...",      nullptr, nullptr, "初始化P2P网络...", "P2P网络初始化错误",
    nullptr,              nullptr, "检查版本信息...",  "下载更新文件列表...", nullptr,
    "分析文件列表",       nullptr, "扫描本地文件信息...", "分析文件列表失败", "正在下载...",
    "下载完成！",         "退出程序", nullptr};

// Indexed by error class; a nullptr entry shows an empty text, but the download still ends.
constexpr const char* kErrorTexts[kErrorClassCount] = {
    nullptr,
    "硬盘空间不够，请清理硬盘。",
    nullptr,
    nullptr,
    "文件写入错误，请确保修复目录的客户端不在运行中。",
    "下载任务配置文件失败，请确保网络通畅。",
    "下载任务验证信息失败，请确保网络通畅。",
    nullptr,
    "下载数据失败，请确保网络通畅。"};

constexpr char kUncertain[] = "不确定";
// 100 hours: from here on the time is not shown.
constexpr double kMaxShownSeconds = 100.0 * 3600.0;

// Truncates toward zero into 0..100, so 99.9 shows 99; 100 appears only at 100 or above, or on
// completion.
int ProgressValue(float percent) {
  if (!(percent > 0)) return 0;  // also NaN
  if (percent >= 100) return 100;
  return static_cast<int>(percent);  // towards zero
}

// Text longer than 255 bytes is cut off by snprintf.
std::string Format(const char* format, int value) {
  char text[256];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Counts as disk full either through its own class or through an open, size or write error whose
// code is the disk-full code.
bool DownloadOutcome::disk_full() const {
  if (error_class == kDiskFull) return true;
  const bool file_error = error_class == kOpenFileError || error_class == kSetFileSizeError ||
                          error_class == kWriteFileError;
  return file_error && error_code == kDiskFullErrorCode;
}

// Out-of-range states give nullptr, the same as a state without text.
const char* StageText(std::int32_t state) {
  if (state < 0 || state >= kStateCount) return nullptr;
  return kStageTexts[state];
}

const char* ErrorText(std::int32_t error_class) {
  if (error_class < 0 || error_class >= kErrorClassCount) return nullptr;
  return kErrorTexts[error_class];
}

// Each entry is divided by 10 before summing. The ring starts at zero, so the average builds up
// over the first ten samples: a single 50 kB/s sample averages 5.
float RingAverage(const std::array<float, 10>& ring) {
  float sum = 0;
  for (float entry : ring) sum += entry / 10;
  return sum;
}

// Rates are kB/s counted as 1000 bytes. For example, 3,600,000 bytes at 100 gives 36 seconds,
// shown as "00:00:36". Averages of 0.1 or less, NaN, and times of 100 hours or more show the
// uncertain text, so hours never exceed two digits.
std::string RemainingTimeText(std::uint64_t incomplete_bytes, float download_average) {
  if (!(download_average > 0.1f)) return kUncertain;
  double seconds =
      std::trunc(static_cast<double>(incomplete_bytes) / (download_average * 1000.0));
  if (!(seconds < kMaxShownSeconds)) return kUncertain;
  auto whole = static_cast<std::uint32_t>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", whole / 3600, (whole / 60) % 60,
                whole % 60);
  return text;
}

std::string RateLine(float download_average, float upload_average,
                     std::string_view remaining, float percent) {
  const char* format = "下: %.2fkB/s    上: %.2fkB/s    剩余时间: %s (%.2f%%)";
  std::string remaining_text(remaining);
  // The first call only measures the length; the string is then sized to fit exactly, and a
  // formatting failure gives an empty line.
  int length = std::snprintf(nullptr, 0, format, download_average, upload_average,
                             remaining_text.c_str(), percent);
  if (length <= 0) return {};
  // One extra byte holds the terminator that snprintf writes; the resize then drops it.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, download_average, upload_average,
                remaining_text.c_str(), percent);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// A dialog that has ended no longer takes messages; nothing is allocated for it.
void DialogProgressSink::SendProgress(int percent, const std::string& text) {
  if (!dialog_ || dialog_->ended()) return;
  // Nothing here deletes the string; its pointer travels with the message.
  dialog_->Send(kMsgProgress, static_cast<ui::WParam>(percent),
                reinterpret_cast<ui::LParam>(new std::string(text)));
}

void DialogProgressSink::PostTotal(std::uint64_t total_bytes) {
  if (!dialog_ || dialog_->ended()) return;
  // Posted rather than sent, carrying the size in a heap-allocated uint64 that this function does
  // not free.
  dialog_->Post(kMsgTotalSize, 0, reinterpret_cast<ui::LParam>(new std::uint64_t(total_bytes)));
}

DownloadFlow::DownloadFlow(DownloaderControl& control, DownloadSession session,
                           DownloadProgressSink& sink, ExtractFunction extract,
                           LogFunction log, DownloadFlowOptions options)
    : control_(control),
      session_(std::move(session)),
      sink_(sink),
      extract_(std::move(extract)),
      log_(std::move(log)),
      options_(options) {}

void DownloadFlow::Log(bool error, const std::string& line) {
  if (log_) log_(error, line);
}

// Records one sample in each ring and advances both indices modulo 10. It is called only in the
// downloading state, so the rings hold the last ten downloading polls.
std::string DownloadFlow::RateText(const DownloaderStatus& status, float percent) {
  download_ring_[download_index_] = status.download_rate;
  download_index_ = (download_index_ + 1) % 10;
  upload_ring_[upload_index_] = status.upload_rate;
  upload_index_ = (upload_index_ + 1) % 10;
  float download_average = RingAverage(download_ring_);
  float upload_average = RingAverage(upload_ring_);
  return RateLine(download_average, upload_average,
                  RemainingTimeText(status.incomplete_bytes, download_average), percent);
}

// Resets the per-run state so that the same flow object can run again. The return value does not
// report success; outcome() does.
int DownloadFlow::Run(const std::string& task_url, const std::string& target_directory) {
  download_ring_.fill(0);
  upload_ring_.fill(0);
  download_index_ = 0;
  upload_index_ = 0;
  total_posted_ = false;
  outcome_ = DownloadOutcome{};
  Log(false, "正在启动下载器");
  if (!StartDownloader(task_url, target_directory)) {
    Log(true, "下载器启动失败!");
    return 0;
  }
  WatchDownloader();
  // Reached only after the core was started; a failed start returns before this point.
  control_.CloseDownloaderChannel();
  return 0;
}

bool DownloadFlow::StartDownloader(const std::string& task_url, const std::string& target_directory) {
  std::string executable;
  // Each failed extraction sleeps for the retry interval and then decrements the count. With 3
  // attempts, there are up to three extractions, and the last log line reports 0 left. With a
  // count of 0 or less, nothing is tried.
  int attempts_left = options_.start_attempts;
  while (attempts_left > 0) {
    if (extract_ && extract_(executable)) {
      DownloaderParams params;
      // Four HTTP threads instead of the default six; the mode stays empty.
      params.http_threads = 4;
      params.target_directory = target_directory;
      params.task_url = task_url;
      params.release_key_file = options_.bounds.release_key_file;
      // Its result is not checked here; once extraction succeeds, the start counts as a success.
      control_.StartDownloader(executable, params);
      Log(false, "下载器启动成功，开始下载patch");
      return true;
    }
    platform::clock::SleepMs(static_cast<std::uint32_t>(options_.retry_interval_ms));
    --attempts_left;
    Log(false, Format("下载器启动失败，重新尝试。剩余尝试次数:%d次", attempts_left));
  }
  return false;
}

void DownloadFlow::WatchDownloader() {
  DownloaderStatus status;
  Outcome outcome = Outcome::Running;
  int polls_after_end = 0;
  while (control_.IsDownloaderRunning()) {
    WaitForNextPoll(status, outcome == Outcome::Running);
    control_.PollDownloader(status);
    // The size bound is checked only while downloading. After the quit, continue skips reporting
    // for that poll.
    if (outcome == Outcome::Running && StopOversized(status)) {
      outcome = Outcome::Ended;
      continue;
    }
    ReportWrittenPrefix(status);
    if (outcome == Outcome::Running) {
      outcome = ShowStatus(status);
      PostTotalOnce(status);
      continue;
    }
    // A small package can be complete before the answer with its size has
    // been read; the dialog still gets the size when it arrives.
    PostTotalOnce(status);
    // A serving core runs until someone tells it to quit.
    if (outcome == Outcome::Serving) continue;
    // Once the download has ended, the loop waits at most max_polls_after_done more polls for the
    // process to exit and then gives up.
    if (++polls_after_end > options_.max_polls_after_done) {
      Log(true, "等待下载器结束超时");
      break;
    }
  }
  // A core that finished within one poll has ended before its answers were
  // read; they are still waiting on the channel.
  if (outcome != Outcome::Running && control_.ReadWaitingReplies(status)) {
    ReportWrittenPrefix(status);
    PostTotalOnce(status);
  }
}

// Splits the poll interval into steps and asks for the written prefix between them. With an
// interval of 1000 and a step of 300, it sleeps 300, 300, 300 and 100, asking after the first
// three but not before the poll itself.
void DownloadFlow::WaitForNextPoll(DownloaderStatus& status, bool downloading) {
  const int step = options_.written_prefix_interval_ms;
  // Falls back to one plain sleep when not downloading, when there is no callback, or when the
  // step is not smaller than the interval.
  if (!downloading || !options_.on_written_prefix || step <= 0 || step >= options_.poll_interval_ms) {
    platform::clock::SleepMs(static_cast<std::uint32_t>(options_.poll_interval_ms));
    return;
  }
  for (int left = options_.poll_interval_ms; left > 0; left -= step) {
    platform::clock::SleepMs(static_cast<std::uint32_t>(std::min(step, left)));
    if (left > step && control_.AskWrittenPrefix(status)) ReportWrittenPrefix(status);
  }
}

void DownloadFlow::ReportWrittenPrefix(const DownloaderStatus& status) {
  if (options_.on_written_prefix && status.written_prefix) options_.on_written_prefix(*status.written_prefix);
}

bool DownloadFlow::StopOversized(const DownloaderStatus& status) {
  const std::optional<std::uint64_t>& limit = options_.bounds.max_total_bytes;
  // A total exactly equal to the bound is allowed; anything larger marks the outcome as oversized
  // and quits the core.
  if (!limit || status.total_bytes <= *limit) return false;
  outcome_.oversized = true;
  outcome_.total_bytes = status.total_bytes;
  control_.SendDownloaderCommand(protocol::kCmdQuit);
  char line[160];
  std::snprintf(line, sizeof line, "下载任务的大小%llu字节超过签名的大小%llu字节，下载停止",
                static_cast<unsigned long long>(status.total_bytes), static_cast<unsigned long long>(*limit));
  Log(true, line);
  return true;
}

DownloadFlow::Outcome DownloadFlow::ShowStatus(const DownloaderStatus& status) {
  Outcome outcome = Outcome::Running;
  float percent = status.percentage_downloaded;
  std::string text;
  // Completion forces the bar to 100, whatever the core reported.
  if (status.state == kStateCompleted) {
    percent = 100.0f;
    outcome_.completed = true;
    ReportCompleted();
    if (options_.after_completion == AfterCompletion::KeepServing) {
      outcome = Outcome::Serving;
    } else {
      control_.SendDownloaderCommand(protocol::kCmdQuit);
      outcome = Outcome::Ended;
    }
  } else if (status.state == kStateDownloading) {
    text = RateText(status, percent);
  } else if (const char* stage = StageText(status.state)) {
    text = stage;
    // In the scanning stage, the current file name follows the stage text.
    if (status.state == kStateScanning) text += status.file_name;
  }

  // Checked after the state, so an error replaces the stage text and ends the download even in the
  // same poll that reported completion.
  if (status.error_class != kNoError) {
    const char* error_text = ErrorText(status.error_class);
    text = error_text ? error_text : "";
    outcome_.error_class = status.error_class;
    outcome_.error_code = status.error_code;
    control_.SendDownloaderCommand(protocol::kCmdQuit);
    outcome = Outcome::Ended;
    Log(true, "下载发生错误，错误信息：" + text);
  }

  // The sink gets one update on every running poll, including the poll that ends the download.
  sink_.SendProgress(ProgressValue(percent), text);
  return outcome;
}

void DownloadFlow::ReportCompleted() {
  // Run modes 1 and 2 report a finished pack and a successful expansion. Any other mode counts
  // down the session's shared number of remaining downloads, never below zero, and posts the
  // finished message whenever it reaches zero. With 2 remaining, nothing is posted; with 1, the
  // message is posted.
  int mode = session_.run_mode ? session_.run_mode() : 0;
  if (mode == 1 || mode == 2) {
    if (session_.post_to_main_window) session_.post_to_main_window(kMsgPackFinished);
    if (session_.set_expansion_result) session_.set_expansion_result(true);
  } else if (session_.with_remaining_downloads) {
    session_.with_remaining_downloads([&](int& remaining) {
      if (remaining >= 1) --remaining;
      if (remaining == 0 && session_.post_to_main_window) {
        session_.post_to_main_window(kMsgDownloadFinished);
      }
    });
  }
}

// Posted at most once per run, and only after the core has reported a non-zero size.
void DownloadFlow::PostTotalOnce(const DownloaderStatus& status) {
  if (total_posted_ || status.total_bytes == 0) return;
  sink_.PostTotal(status.total_bytes);
  total_posted_ = true;
}

// Wires a flow for the process: the dialog as the sink, the process's downloader control,
// extraction of the embedded core, and lines sent to the updater log. The outcome is copied out
// only when a pointer is given.
int DownloadWithDownloader(ui::Dialog* dialog, const DownloadSession& session,
                           const std::string& task_url, const std::string& target_directory,
                           AfterCompletion after, DownloadOutcome* outcome, const DownloadBounds& bounds,
                           std::function<void(std::uint64_t bytes)> on_written_prefix) {
  DialogProgressSink sink(dialog);
  DownloadFlowOptions options;
  options.after_completion = after;
  options.bounds = bounds;
  options.on_written_prefix = std::move(on_written_prefix);
  DownloadFlow flow(
      ProcessDownloader(), session, sink,
      [](std::string& out_path) {
        return ExtractDownloader(kDownloaderResourceId, out_path, kDownloaderVersionTag);
      },
      [](bool error, const std::string& line) {
        if (error) {
          LogError("%s", line.c_str());
        } else {
          LogInfo("%s", line.c_str());
        }
      },
      options);
  const int result = flow.Run(task_url, target_directory);
  if (outcome) *outcome = flow.outcome();
  return result;
}

}  // namespace kestra::dlctl
