#include "downloader/stats/report_cutoff.h"

#include <algorithm>

namespace zelt {

namespace {

void StopNow(HttpRequester& requester) {
  requester.Stop();
  requester.Close();  // wakes a receive in progress
}

}  // namespace

void ReportCutoff::GiveUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  given_up_ = true;
  for (HttpRequester* requester : in_flight_) StopNow(*requester);
}

ReportCutoff::Guard::Guard(ReportCutoff* cutoff, HttpRequester& requester) : cutoff_(cutoff), requester_(requester) {
  if (cutoff_ == nullptr) return;
  std::lock_guard<std::mutex> lock(cutoff_->mutex_);
  if (cutoff_->given_up_) {
    StopNow(requester_);
  } else {
    cutoff_->in_flight_.push_back(&requester_);
  }
}

ReportCutoff::Guard::~Guard() {
  if (cutoff_ == nullptr) return;
  std::lock_guard<std::mutex> lock(cutoff_->mutex_);
  auto& v = cutoff_->in_flight_;
  v.erase(std::remove(v.begin(), v.end(), &requester_), v.end());
}

ReportCutoff& ProcessReportCutoff() {
  static ReportCutoff cutoff;
  return cutoff;
}

}  // namespace zelt
