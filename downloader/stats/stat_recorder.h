// The statistics recorder service: measures the download once a second
// (HTTP and peer rates, the speed history), performs the completion step of
// the download (DOWNLOAD_COMPLETED, removal of the information files when
// asked) and makes the reports:
//   - after kStallSeconds without progress, a text report (HTTP reporting on);
//   - at completion and at stop, the server report: message 110 through the
//     tracker, the statistics query, the summary in the log, and a text
//     report (HTTP reporting on);
//   - on the control server's "restart", the diagnostic report it collects.
// Each report is made at most once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "downloader/services/service_interfaces.h"
#include "downloader/stats/http_report.h"
#include "downloader/stats/report_cutoff.h"
#include "downloader/stats/report_endpoints.h"
#include "downloader/stats/report_text.h"
#include "downloader/stats/speed_history.h"
#include "downloader/stats/stat_host.h"
#include "downloader/stats/stat_snapshot.h"
#include "platform/sysinfo.h"

namespace zelt {

inline constexpr std::uint32_t kStatIntervalMs = 1000;
inline constexpr std::int64_t kStallSeconds = 600;
inline constexpr int kReportKindDiagnostic = 2;
// The statistics query: whole body in memory, short time-outs.
inline constexpr std::uint32_t kStatQueryIdleMs = 1000;
inline constexpr std::uint32_t kStatQueryTotalMs = 2000;
// The stall and server reports wait no longer for the report endpoint.
inline constexpr std::uint32_t kReportPostTimeoutMs = 5000;

// Reports already made in this process.
struct ReportOnce {
  std::atomic<bool> stall{false};
  std::atomic<bool> server{false};
  std::atomic<bool> stat{false};
};
ReportOnce& ProcessReportOnce();

struct StatRecorderOptions {
  std::function<std::uint32_t()> tick;  // default: the tick count
  std::function<std::int64_t()> wall;   // default: seconds since 1970
  StatEndpoints endpoints = BuiltInStatEndpoints();
  ReportOnce* once = nullptr;  // default: the process's
  ReportCutoff* cutoff = nullptr;  // default: the process's (given up at "quit")
  std::function<platform::sysinfo::HostInfo()> host_info;  // default: platform::sysinfo::Query
  IStatHost* host = nullptr;  // default: the core's services, bound at Start
};

class StatRecorder : public IStatRecorderService {
 public:
  static constexpr const char* kModule = "StatRecorder";

  explicit StatRecorder(StatRecorderOptions options = {});
  ~StatRecorder() override;

  int Init() override;
  int Start() override;
  int Run() override;
  int Stop() override;
  int Release() override;

  float UploadRate() override;
  float DownloadRate() override;
  std::int64_t StartTime() override { return start_time_.load(); }
  double RecentAverageRate(std::uint32_t& samples) override;
  void SetEnd(std::int32_t reason, std::int64_t end_time) override;
  void AddReportSection(const std::string& label, const std::string& value) override;
  void CollectReportStep(int bit) override;
  void SendReport(int timeout_ms) override;

  std::int32_t begin_state() const { return begin_state_; }
  std::int32_t end_state() const { return end_state_; }
  float http_rate() const { return http_kbs_; }
  float peer_rate() const { return peer_kbs_; }
  std::array<float, tracker_msg::kStatsAverages> AverageSpeeds() const;

 private:
  // Start, once the host is known.
  void Begin();
  void Measure(std::uint32_t elapsed_ms);
  void CheckStall();
  void CheckCompletion();
  void ReportServer();
  void ReportDownloadStat();
  StatSnapshot TakeSnapshot();
  ReportOrigin Origin();
  // The host's figures, queried once (reading them takes a while).
  const platform::sysinfo::HostInfo& HostFigures();
  // True once the reports were given up; the first call logs it.
  bool ReportsGivenUp();
  bool PostReport(const std::string& text, std::uint32_t timeout_ms);
  void RefreshHostFigures();

  StatRecorderOptions options_;
  ReportOnce& once_;
  ReportCutoff& cutoff_;
  bool given_up_logged_ = false;
  std::unique_ptr<ServiceStatHost> service_host_;
  IStatHost* host_ = nullptr;
  std::optional<ReportOrigin> origin_;
  std::optional<platform::sysinfo::HostInfo> host_figures_;

  std::int32_t begin_state_ = kRunBegin;
  std::int32_t end_state_ = kRunUnset;
  // Set when the recorder starts on the driver's thread; read from others.
  std::atomic<std::int64_t> start_time_{0};
  std::int64_t end_time_ = 0;
  std::int64_t last_progress_ = 0;

  bool has_tick_ = false;
  std::uint32_t last_tick_ = 0;
  std::uint64_t last_http_bytes_ = 0;
  std::uint64_t last_matched_bytes_ = 0;

  mutable std::mutex mutex_;  // rates, history and the collected report
  float http_kbs_ = 0, peer_kbs_ = 0, upload_kbs_ = 0, verified_kbs_ = 0;
  SpeedHistory history_;
  ReportBook collected_;  // the control server's diagnostic report
};

}  // namespace zelt
