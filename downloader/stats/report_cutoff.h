// The end of the reports at a quit. A player's quit must end the program at
// once, and the reports are best effort: once the cutoff is given up no
// report request starts, and the ones in flight end at their next wait, so
// that the shutdown never waits for a slow statistics or report server.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "downloader/net/http_requester.h"

namespace zelt {

class ReportCutoff {
 public:
  // From any thread (the control channel's reader sees "quit" first).
  void GiveUp();
  bool given_up() const { return given_up_.load(); }

  // Ties a report request to the cutoff while it lives: GiveUp stops it.
  // Made after GiveUp, it stops the request at once (it ends with
  // kHttpStopped at its first wait). A null cutoff ties nothing.
  class Guard {
   public:
    Guard(ReportCutoff* cutoff, HttpRequester& requester);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ReportCutoff* cutoff_;
    HttpRequester& requester_;
  };

 private:
  std::atomic<bool> given_up_{false};
  std::mutex mutex_;
  std::vector<HttpRequester*> in_flight_;  // under mutex_
};

// The process's cutoff: given up when "quit" arrives.
ReportCutoff& ProcessReportCutoff();

}  // namespace zelt
