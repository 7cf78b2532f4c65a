#include "downloader/stats/speed_history.h"

#include <algorithm>

namespace zelt {

void SpeedHistory::Add(std::int64_t time, float download_kbs, float upload_kbs) {
  samples_.push_back({time, download_kbs, upload_kbs});
  while (samples_.size() > kStatHistorySeconds) samples_.pop_front();
}

std::array<float, kStatHistorySeconds / kStatAverageStep> SpeedHistory::Averages() const {
  std::array<float, kStatHistorySeconds / kStatAverageStep> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t span = (i + 1) * kStatAverageStep;
    if (samples_.size() < span) {
      out[i] = -1.0f;
      continue;
    }
    double sum = 0;
    for (std::size_t k = samples_.size() - span; k < samples_.size(); ++k) sum += samples_[k].download;
    out[i] = static_cast<float>(sum / static_cast<double>(span));
  }
  return out;
}

double SpeedHistory::RecentAverage(std::size_t max, std::size_t& count) const {
  count = std::min(samples_.size(), max);
  if (count == 0) return 0.0;
  double sum = 0;
  for (std::size_t k = samples_.size() - count; k < samples_.size(); ++k) sum += samples_[k].download;
  return sum / static_cast<double>(count);
}

}  // namespace zelt
