// The text of a diagnostic report: entries "[label]\nvalue\n" in byte order
// of their labels, filled by the sections a mask selects. Labels and values
// partly come from outside (file names), so both are bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelt {

inline constexpr std::size_t kMaxReportEntries = 128;
inline constexpr std::size_t kMaxReportLabelBytes = 256;
inline constexpr std::size_t kMaxReportValueBytes = 1 << 20;

// Mask bits.
inline constexpr std::int32_t kReportBlockStates = 1;
inline constexpr std::int32_t kReportStateHistory = 2;
inline constexpr std::int32_t kReportConfiguration = 4;
inline constexpr std::int32_t kReportStatistics = 8;
// What a ReportMask of -1 stands for in each report.
inline constexpr std::int32_t kStallReportAll = 15;
inline constexpr std::int32_t kServerReportAll = 8;
std::int32_t EffectiveMask(std::int32_t report_mask, std::int32_t all);

using ReportEntries = std::vector<std::pair<std::string, std::string>>;

class ReportBook {
 public:
  // A new label beyond the entry bound is dropped; a value is cut at its bound.
  void Add(const std::string& label, const std::string& value);
  std::string Render() const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::string> entries_;
};

// Where the sections take their values from.
class IReportSources {
 public:
  virtual ~IReportSources() = default;
  virtual std::string BlockStates() = 0;                // bit 1
  virtual std::vector<std::int32_t> StateHistory() = 0;  // bit 2
  virtual ReportEntries ConfigurationEntries() = 0;      // bit 4
  virtual ReportEntries StatisticsEntries() = 0;         // bit 8
};

inline constexpr const char* kBlockStatesLabel = "文件块状态";
inline constexpr const char* kStateHistoryLabel = "状态切换过程";

// The state names, each followed by one blank.
std::string StateHistoryText(const std::vector<std::int32_t>& states);
// Bits 4 and 8 (the further collection steps of a report).
void CollectStep(ReportBook& book, std::int32_t bit, IReportSources& sources);
void CollectSections(ReportBook& book, std::int32_t mask, IReportSources& sources);

}  // namespace zelt
