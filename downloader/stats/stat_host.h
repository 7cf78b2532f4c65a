// What the statistics recorder reads from, and acts on, in the rest of the
// core: the services in the product, a scripted stand-in in tests.
#pragma once

#include <cstdint>
#include <string>

#include "downloader/p2p/stats_message.h"
#include "downloader/stats/report_text.h"
#include "downloader/stats/stat_snapshot.h"

namespace zelt {

struct StatTotals {
  std::uint64_t http_bytes = 0;  // received by the HTTP downloader
  std::uint64_t peer_bytes = 0;  // received from peers
  std::uint64_t upload_bytes = 0;
  std::uint64_t matched_bytes = 0;  // bytes of blocks that matched their MD5
  std::uint32_t peer_download_rate = 0;  // bytes/s, measured by the limiters
  std::uint32_t peer_upload_rate = 0;
  std::uint64_t disk_complete = 0;  // bytes complete on disk
  std::uint64_t disk_total = 0;
  double verified_fraction = 0;
};

class IStatHost : public IReportSources {
 public:
  virtual StatTotals Totals() = 0;
  virtual std::int32_t DownloadState() = 0;
  // The completion step: removes the information files when the
  // configuration asks for it and sets DOWNLOAD_COMPLETED.
  virtual void CompleteDownload() = 0;
  virtual bool ReportEnabled() = 0;
  virtual std::int32_t ReportMask() = 0;
  virtual std::string TaskName() = 0;
  // Version, uid, local address, HTTP threads and the CDN addresses.
  virtual void FillIdentity(StatSnapshot& s) = 0;
  virtual bool SendToTracker(const tracker_msg::DownloadStats& m) = 0;
};

class ConfigService;
class IFileSystemService;
class P2PClient;

// The host over the core's services.
class ServiceStatHost : public IStatHost {
 public:
  ServiceStatHost(ConfigService& config, IFileSystemService& file_system, P2PClient& client);

  StatTotals Totals() override;
  std::int32_t DownloadState() override;
  void CompleteDownload() override;
  bool ReportEnabled() override;
  std::int32_t ReportMask() override;
  std::string TaskName() override;
  void FillIdentity(StatSnapshot& s) override;
  bool SendToTracker(const tracker_msg::DownloadStats& m) override;

  std::string BlockStates() override;
  std::vector<std::int32_t> StateHistory() override;
  ReportEntries ConfigurationEntries() override;
  ReportEntries StatisticsEntries() override;

  // The recorder's figures the statistics section shows.
  void SetRecorderFigures(std::int64_t start_time, std::vector<float> averages);

 private:
  ConfigService& config_;
  IFileSystemService& file_system_;
  P2PClient& client_;
  std::int64_t start_time_ = 0;
  std::vector<float> averages_;
};

}  // namespace zelt
