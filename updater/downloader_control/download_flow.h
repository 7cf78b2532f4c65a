// Fetching one package through the downloader core: start it (up to five
// attempts), watch it once a second, show its progress, and tell it to quit
// once it has finished or failed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/downloader_control/downloader_control.h"
#include "updater/ui/main_dialog_ids.h"

namespace kestra::ui {
class Dialog;
}

namespace kestra::dlctl {

// Stage text of a download state, or nullptr (also outside 0-17).
const char* StageText(std::int32_t state);
// Text of an error class, or nullptr (also outside 0-7).
const char* ErrorText(std::int32_t error_class);

// Average of a ring of the last ten rates: the sum of entry / 10, so entries
// not yet written count as 0.
float RingAverage(const std::array<float, 10>& ring);
// "HH:MM:SS" of the time the missing bytes take at the average rate (kB/s),
// or "不确定" when the rate is 0.1 or less or the time exceeds 99 hours.
std::string RemainingTimeText(std::uint64_t incomplete_bytes, float download_average);
// "下: %.2fkB/s    上: %.2fkB/s    剩余时间: %s (%.2f%%)"
std::string RateLine(float download_average, float upload_average,
                     std::string_view remaining, float percent);

// The session state the flow reads and changes; the application provides it.
struct DownloadSession {
  // 0 patch update, 1 expansion pack, 2 resource pack.
  std::function<int()> run_mode;
  // Runs fn with the remaining downloads of the session under the session lock.
  std::function<void(const std::function<void(int& remaining)>& fn)> with_remaining_downloads;
  std::function<void(bool)> set_expansion_result;
  // Posts to the application's main window; false when there is none.
  std::function<bool(unsigned message)> post_to_main_window;
};

// Where the flow's progress goes: the dialog given to the call.
class DownloadProgressSink {
 public:
  virtual ~DownloadProgressSink() = default;
  // Message 2027, synchronous.
  virtual void SendProgress(int percent, const std::string& text) = 0;
  // Message 2025.
  virtual void PostTotal(std::uint64_t total_bytes) = 0;
};

// The sink over a dialog: heap blocks whose ownership passes to the dialog
// (std::string* for 2027, std::uint64_t* for 2025). Null dialog: nothing.
class DialogProgressSink : public DownloadProgressSink {
 public:
  explicit DialogProgressSink(ui::Dialog* dialog) : dialog_(dialog) {}
  void SendProgress(int percent, const std::string& text) override;
  void PostTotal(std::uint64_t total_bytes) override;

 private:
  ui::Dialog* dialog_;
};

// What the core does once its download is complete.
enum class AfterCompletion {
  Quit,         // an ordinary download: told to quit at once
  KeepServing,  // the sharing download: serves peers until told to quit
};

// How one download ended, as far as the flow saw it.
struct DownloadOutcome {
  bool completed = false;
  // The first error class the core reported (kNoError when none was), and
  // the "ErrorCode" that came with it.
  std::int32_t error_class = kNoError;
  std::int32_t error_code = 0;

  // The core announced more bytes than the signed size allows: it was told
  // to quit at once (total_bytes holds what it announced).
  bool oversized = false;
  std::uint64_t total_bytes = 0;

  // The core could not write for lack of space: the disk-full class, or a
  // file error that carries the system's disk-full code.
  bool disk_full() const;
};

// What the caller knows of a download beyond its address.
struct DownloadBounds {
  // Handed to the core as "-ReleaseKey"; empty: none.
  std::string release_key_file;
  // The signed size of what is fetched: a core that announces more
  // ("TotalByte") is stopped at the first poll that shows it.
  std::optional<std::uint64_t> max_total_bytes;
};

// "ErrorCode" of a file call that found the disk full.
inline constexpr std::int32_t kDiskFullErrorCode = 112;

struct DownloadFlowOptions {
  int poll_interval_ms = 1000;   // between polls
  int retry_interval_ms = 1000;  // between extraction attempts
  int start_attempts = 5;
  int max_polls_after_done = 30;  // the flow gives up on the next poll
  // KeepServing (the sharing download): once complete, the core is not told
  // to quit but keeps serving the package to peers; the flow watches it,
  // without time limit, until it ends (the dialog's close quits it, the
  // updater's end ends it). An error before completion still quits it.
  AfterCompletion after_completion = AfterCompletion::Quit;
  DownloadBounds bounds{};
  // Told how many bytes from the start of the task's first file are final
  // ("WrittenPrefixByte"): after every poll and, while the download runs,
  // every written_prefix_interval_ms between polls, so that a hash that
  // follows the file is little behind at the end. Never called by a core that
  // does not report it.
  std::function<void(std::uint64_t bytes)> on_written_prefix = nullptr;
  int written_prefix_interval_ms = 100;
};

class DownloadFlow {
 public:
  // Writes the program out; the path of the file in out_path.
  using ExtractFunction = std::function<bool(std::string& out_path)>;
  // One log line (GBK); error marks the error level.
  using LogFunction = std::function<void(bool error, const std::string& line)>;

  DownloadFlow(DownloaderControl& control, DownloadSession session,
               DownloadProgressSink& sink, ExtractFunction extract, LogFunction log,
               DownloadFlowOptions options = {});

  // Downloads the task into target_directory; always 0. The outcome is in the
  // session: one download less (run mode 0) or the expansion result (1, 2);
  // outcome() tells how it ended.
  int Run(const std::string& task_url, const std::string& target_directory);
  const DownloadOutcome& outcome() const { return outcome_; }

 private:
  // Writes the program out and starts it, up to start_attempts times.
  bool StartDownloader(const std::string& task_url, const std::string& target_directory);
  // Polls until the core has ended (or has not ended in time after it was
  // told to quit).
  void WatchDownloader();
  // What a poll found.
  enum class Outcome {
    Running,  // still downloading
    Ended,    // completed or failed; the core was told to quit
    Serving,  // completed; the core keeps serving peers
  };
  // The wait before the next poll; while downloading, the written prefix is
  // asked for in between.
  void WaitForNextPoll(DownloaderStatus& status, bool downloading);
  void ReportWrittenPrefix(const DownloaderStatus& status);
  // Shows one poll's answers.
  Outcome ShowStatus(const DownloaderStatus& status);
  // True (and the core told to quit) when the core announced more bytes
  // than the bounds allow.
  bool StopOversized(const DownloaderStatus& status);
  // Tells the session that the package is here.
  void ReportCompleted();
  // The dialog gets the total size once, as soon as it is known.
  void PostTotalOnce(const DownloaderStatus& status);
  std::string RateText(const DownloaderStatus& status, float percent);
  void Log(bool error, const std::string& line);

  DownloaderControl& control_;
  DownloadSession session_;
  DownloadProgressSink& sink_;
  ExtractFunction extract_;
  LogFunction log_;
  DownloadFlowOptions options_;
  std::array<float, 10> download_ring_{};
  std::array<float, 10> upload_ring_{};
  int download_index_ = 0;
  int upload_index_ = 0;
  bool total_posted_ = false;
  DownloadOutcome outcome_;
};

// The flow with the process's downloader, the embedded program, the updater's
// log and the session given; always 0. How it ended goes to outcome when
// given.
int DownloadWithDownloader(ui::Dialog* dialog, const DownloadSession& session,
                           const std::string& task_url, const std::string& target_directory,
                           AfterCompletion after = AfterCompletion::Quit,
                           DownloadOutcome* outcome = nullptr, const DownloadBounds& bounds = {},
                           std::function<void(std::uint64_t bytes)> on_written_prefix = {});

}  // namespace kestra::dlctl
