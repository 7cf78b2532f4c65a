// One sample per second of the download and upload rates (kB/s), newest
// last, kept for the last kStatHistorySeconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace zelt {

inline constexpr std::size_t kStatHistorySeconds = 200;
inline constexpr std::size_t kStatAverageStep = 20;
inline constexpr std::size_t kStatRecentSamples = 180;

class SpeedHistory {
 public:
  void Add(std::int64_t time, float download_kbs, float upload_kbs);
  // Download averages over the last 20, 40, ... 200 samples; -1 where the
  // history is shorter than the span.
  std::array<float, kStatHistorySeconds / kStatAverageStep> Averages() const;
  // Average download rate of the last samples, at most max; count = how many.
  double RecentAverage(std::size_t max, std::size_t& count) const;
  std::size_t size() const { return samples_.size(); }

 private:
  struct Sample {
    std::int64_t time;
    float download, upload;
  };
  std::deque<Sample> samples_;
};

}  // namespace zelt
