#include "downloader/stats/report_text.h"

#include "shared/protocol/protocol.h"

namespace zelt {

std::int32_t EffectiveMask(std::int32_t report_mask, std::int32_t all) { return report_mask == -1 ? all : report_mask; }

void ReportBook::Add(const std::string& label, const std::string& value) {
  std::string key = label.substr(0, kMaxReportLabelBytes);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxReportEntries) return;
    it = entries_.emplace(std::move(key), std::string()).first;
  }
  it->second = value.substr(0, kMaxReportValueBytes);
}

std::string ReportBook::Render() const {
  std::string text;
  for (const auto& [label, value] : entries_) text += "[" + label + "]\n" + value + "\n";
  return text;
}

std::string StateHistoryText(const std::vector<std::int32_t>& states) {
  std::string text;
  for (std::int32_t s : states) {
    text += kestra::protocol::DownloadStateName(s);
    text += ' ';
  }
  return text;
}

void CollectStep(ReportBook& book, std::int32_t bit, IReportSources& sources) {
  if (bit == kReportConfiguration) {
    for (const auto& [label, value] : sources.ConfigurationEntries()) book.Add(label, value);
  } else if (bit == kReportStatistics) {
    for (const auto& [label, value] : sources.StatisticsEntries()) book.Add(label, value);
  }
}

void CollectSections(ReportBook& book, std::int32_t mask, IReportSources& sources) {
  if (mask & kReportBlockStates) book.Add(kBlockStatesLabel, sources.BlockStates());
  if (mask & kReportStateHistory) book.Add(kStateHistoryLabel, StateHistoryText(sources.StateHistory()));
  if (mask & kReportConfiguration) CollectStep(book, kReportConfiguration, sources);
  if (mask & kReportStatistics) CollectStep(book, kReportStatistics, sources);
}

}  // namespace zelt
