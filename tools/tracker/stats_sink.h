// Where kestra-tracker keeps its statistics rows: an SQLite file (the
// default, nothing to run) or a PostgreSQL database that several trackers
// share. Either way rows wait in a bounded queue in memory and go in
// together, one transaction per Flush; a database that is away costs the
// rows a wait, never the tracker.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tracker/stats_row.h"

namespace kestra::tracker {

// Rows waiting for the database. Beyond this the oldest waiting one is
// dropped (and counted): nothing is lost while the bound holds.
inline constexpr std::size_t kMaxPendingRows = 10000;

// The waiting rows, oldest first, with the count of those dropped.
class PendingRows {
 public:
  explicit PendingRows(std::size_t bound = kMaxPendingRows) : bound_(bound) {}
  void Push(StatsRow row);
  // Rows that came back from a failed write go in front of the newer ones;
  // the oldest beyond the bound are dropped.
  void PushFront(std::vector<StatsRow> rows);
  std::vector<StatsRow> TakeAll();
  void Clear() { rows_.clear(); }
  const std::deque<StatsRow>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  void Trim();

  std::size_t bound_;
  std::deque<StatsRow> rows_;
  std::size_t dropped_ = 0;
};

class StatsSink {
 public:
  virtual ~StatsSink() = default;
  // Queues the row; never waits for the database.
  virtual void Append(StatsRow row) = 0;
  // Moves the waiting rows on towards the database, one transaction for all
  // of them; false (with error()) while they cannot be written. `written`
  // counts the rows known stored since the last call. Never waits for long.
  virtual bool Flush(std::size_t* written = nullptr) = 0;
  // Flushes and waits until no row waits; false when a write failed or
  // timeout_ms passed first (for the tracker's end).
  virtual bool Drain(int timeout_ms) = 0;
  // Rows not yet stored, and rows dropped beyond the bound since the start.
  virtual std::size_t pending() const = 0;
  virtual std::size_t dropped() const = 0;
  // Why the last write failed; empty after a good one.
  virtual std::string error() const = 0;
};

// A --stats argument: "SCHEME://..." names a database server (only
// postgresql:// is known), anything else an SQLite file.
bool IsDatabaseUrl(std::string_view location);

// The sink for a --stats argument; nullptr with the reason for a URL that
// cannot be used. `password` (from the tracker's credentials) is for the
// PostgreSQL server; without it libpq's own PGPASSWORD or PGPASSFILE serve.
std::unique_ptr<StatsSink> OpenStatsSink(const std::string& location, const std::optional<std::string>& password,
                                         std::string& error);

// Rows of the file or database, of one task when task is not empty; false
// with the reason when they cannot be read.
bool ReadStatsRowsAt(const std::string& location, const std::optional<std::string>& password,
                     const std::string& task, std::vector<StatsRow>& rows, std::string& error);

}  // namespace kestra::tracker
