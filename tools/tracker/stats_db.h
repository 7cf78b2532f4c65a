// kestra-tracker's statistics database (SQLite): one row per download
// report. The schema is made on first use; rows wait in memory and are
// written together, in one transaction per Flush (the tracker flushes once
// per tick), so that a flood of reports costs a few commits a second, not
// one each. A database that cannot take a batch (locked, full disk,
// read-only, corrupt) keeps it waiting, up to a bound, and says why: the
// tracker goes on serving.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tracker/stats_row.h"
#include "tools/tracker/stats_sink.h"

struct sqlite3;

namespace kestra::tracker {

// How long a write waits for another process's lock.
inline constexpr int kDatabaseBusyMs = 200;

class StatsDatabase : public StatsSink {
 public:
  explicit StatsDatabase(std::string path);
  ~StatsDatabase() override;
  StatsDatabase(const StatsDatabase&) = delete;
  StatsDatabase& operator=(const StatsDatabase&) = delete;

  // Queues the row; beyond kMaxPendingRows the oldest waiting one is dropped.
  void Append(StatsRow row) override;
  // Writes every waiting row in one transaction; false (with error()) when
  // they stay waiting. Returns how many were written in `written`.
  bool Flush(std::size_t* written = nullptr) override;
  // One Flush: SQLite waits for a lock at most kDatabaseBusyMs.
  bool Drain(int /*timeout_ms*/) override { return Flush(); }
  std::size_t pending() const override { return pending_.size(); }
  std::size_t dropped() const override { return pending_.dropped(); }
  std::string error() const override { return error_; }

 private:
  bool Open();
  void Close();
  bool WriteBatch();

  std::string path_;
  sqlite3* db_ = nullptr;
  PendingRows pending_;
  std::string error_;
};

// Rows of the database, of one task when task is not empty; false with the
// reason when the database cannot be read.
bool ReadStatsRows(const std::string& path, const std::string& task, std::vector<StatsRow>& rows,
                   std::string& error);

// Per task: downloads by end state, median and 90th-percentile speed, bytes
// from peers and from the CDN with the peers' share, the CDN addresses most
// used. Sums are 128-bit and speeds floating-point: no row read from a file
// can make them wrap.
std::string StatsReport(const std::vector<StatsRow>& rows);

// "kestra-tracker report FILE.sqlite|postgresql://... [--task NAME]"; args
// without the program name and the word "report". Returns the exit code.
int RunReportCommand(const std::vector<std::string>& args);

}  // namespace kestra::tracker
