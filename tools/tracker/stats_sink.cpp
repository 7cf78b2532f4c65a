/*
 * Holds statistics rows waiting in a bounded queue that drops the oldest rows first, and opens or
 * reads the right store for a location. A location containing "://" is parsed as a PostgreSQL URL;
 * any other location is a SQLite file path.
 */
#include "tools/tracker/stats_sink.h"

#include <iterator>

#include "tools/tracker/stats_db.h"
#include "tools/tracker/stats_pg.h"
#include "tools/tracker/stats_url.h"

namespace kestra::tracker {

void PendingRows::Push(StatsRow row) {
  rows_.push_back(std::move(row));
  Trim();
}

void PendingRows::PushFront(std::vector<StatsRow> rows) {
  // Returned rows go ahead of newer ones, so Trim drops them first if the bound is exceeded.
  rows_.insert(rows_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  Trim();
}

std::vector<StatsRow> PendingRows::TakeAll() {
  std::vector<StatsRow> all(std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()));
  rows_.clear();
  return all;
}

void PendingRows::Trim() {
  // Example: with a bound of 3 and 5 rows, the 2 oldest are removed and dropped_ grows by 2.
  while (rows_.size() > bound_) {
    rows_.pop_front();
    ++dropped_;
  }
}

bool IsDatabaseUrl(std::string_view location) { return location.find("://") != std::string_view::npos; }

namespace {

// The server a URL names; false with the reason when it names none we can use.
bool Target(const std::string& location, PostgresTarget& target, std::string& error) {
  // error is filled by ParsePostgresUrl whenever it reports a problem.
  if (ParsePostgresUrl(location, target, error) == UrlProblem::kNone) return true;
  return false;
}

}  // namespace

std::unique_ptr<StatsSink> OpenStatsSink(const std::string& location, const std::optional<std::string>& password,
                                         std::string& error) {
  // A plain file path opens the SQLite database; any URL that fails to parse yields nullptr with
  // error set.
  if (!IsDatabaseUrl(location)) return std::make_unique<StatsDatabase>(location);
  PostgresTarget target;
  if (!Target(location, target, error)) return nullptr;
  return std::make_unique<PostgresStatsSink>(target, password);
}

bool ReadStatsRowsAt(const std::string& location, const std::optional<std::string>& password,
                     const std::string& task, std::vector<StatsRow>& rows, std::string& error) {
  if (!IsDatabaseUrl(location)) return ReadStatsRows(location, task, rows, error);
  PostgresTarget target;
  if (!Target(location, target, error)) return false;
  return ReadPostgresRows(target, password, task, rows, error);
}

}  // namespace kestra::tracker
