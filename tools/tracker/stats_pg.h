// kestra-tracker's statistics in PostgreSQL, for trackers that share one
// database: the rows and their meaning are those of the SQLite file. The
// table is made on first use; each batch of waiting rows goes in as one
// transaction of multi-row INSERTs, with the values as parameters.
//
// The database is reached by a writer thread of its own, so that a server
// that is slow, away or frozen never holds up the tracker's answers: Flush
// only hands the waiting rows over and collects how the last batch went.
// Rows wait (bounded) until a batch of theirs is committed; those of the
// batch under way are not counted against the bound while it is away, and
// when it fails they go back in front, the oldest beyond the bound dropped.
// Each row carries a key unique to this process and row, so that a batch
// sent again after a commit whose answer was lost is not stored twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/tracker/stats_sink.h"
#include "tools/tracker/stats_url.h"

namespace kestra::tracker {

// libpq's least connect timeout; then the rows wait for the next attempt.
inline constexpr int kPostgresConnectTimeoutSeconds = 2;
// A statement the server cannot finish in this time is given up.
inline constexpr int kPostgresStatementTimeoutMs = 10000;
// Unacknowledged data and keepalives: a server gone without a word is
// noticed within seconds.
inline constexpr int kPostgresTcpUserTimeoutMs = 10000;
// Rows per INSERT statement: 20 parameters each, well below the 65535 that
// one statement may carry.
inline constexpr std::size_t kRowsPerInsert = 500;
// A batch away for longer than the timeouts above allow is reported (the
// server is frozen, or the network holds the connection) while it waits on.
inline constexpr int kPostgresBatchSilenceMs = 15000;
// How long the tracker's end waits for a writer still talking to the server.
inline constexpr int kWriterStopWaitMs = 3000;

class PostgresStatsSink : public StatsSink {
 public:
  PostgresStatsSink(PostgresTarget target, std::optional<std::string> password);
  ~PostgresStatsSink() override;
  PostgresStatsSink(const PostgresStatsSink&) = delete;
  PostgresStatsSink& operator=(const PostgresStatsSink&) = delete;

  void Append(StatsRow row) override;
  // Collects the outcome of the batch in flight, if it is back; then, when
  // no batch is in flight and no failure came back in this call, hands every
  // waiting row to the writer as the next batch. `written` counts the rows
  // of a batch that came back committed. A batch away for longer than
  // kPostgresBatchSilenceMs makes it false, with that as the error.
  bool Flush(std::size_t* written = nullptr) override;
  // Flushes and waits until nothing waits, a write fails or timeout_ms passed.
  bool Drain(int timeout_ms) override;
  std::size_t pending() const override { return pending_.size() + in_flight_; }
  std::size_t dropped() const override { return pending_.dropped(); }
  std::string error() const override { return error_; }

  struct Writer;

 private:
  // Collects a finished batch; false when it failed.
  bool Collect(std::size_t* written);

  std::shared_ptr<Writer> writer_;
  std::thread thread_;
  PendingRows pending_;
  std::size_t in_flight_ = 0;
  std::chrono::steady_clock::time_point sent_at_;
  std::string error_;
  std::string key_prefix_;  // this process's part of each row's key
  std::uint64_t next_key_ = 0;
};

// Rows of the database, of one task when task is not empty, in the order of
// the SQLite file (task, then arrival); false with the reason when they
// cannot be read or a value is not one the tracker writes.
bool ReadPostgresRows(const PostgresTarget& target, const std::optional<std::string>& password,
                      const std::string& task, std::vector<StatsRow>& rows, std::string& error);

}  // namespace kestra::tracker
