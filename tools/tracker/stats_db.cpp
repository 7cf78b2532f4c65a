/*
 * Keeps download statistics rows in an SQLite file and turns stored rows into a text report.
 * Append only queues a row; Flush opens the database when needed and writes the whole queue in one
 * immediate transaction. On any failure Flush rolls back, closes the connection and keeps the
 * queue for the next Flush. ReadStatsRows opens a file read-only and loads rows by task, then by
 * id; StatsReport summarises each task, and RunReportCommand parses the report command line, reads
 * through ReadStatsRowsAt and prints.
 */
#include "tools/tracker/stats_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace kestra::tracker {
namespace {

// Every statement is IF NOT EXISTS, so Open can run the schema against a file that already has it;
// the index serves the task filter in kSelect.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS downloads ("
    " id INTEGER PRIMARY KEY,"
    " received_at INTEGER NOT NULL, task TEXT NOT NULL, uid INTEGER NOT NULL, address TEXT NOT NULL,"
    " begin_state TEXT NOT NULL, end_state TEXT NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER NOT NULL,"
    " peer_bytes INTEGER NOT NULL, http_bytes INTEGER NOT NULL, version INTEGER NOT NULL,"
    " http_threads INTEGER NOT NULL, cdn TEXT NOT NULL, dns TEXT NOT NULL, mac TEXT NOT NULL,"
    " memory_mib INTEGER NOT NULL, cpu_mhz INTEGER NOT NULL, disk TEXT NOT NULL, averages TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS downloads_task ON downloads(task);";

constexpr const char* kInsert =
    "INSERT INTO downloads (received_at, task, uid, address, begin_state, end_state, start_time, end_time,"
    " peer_bytes, http_bytes, version, http_threads, cdn, dns, mac, memory_mib, cpu_mhz, disk, averages)"
    " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// ?1 is bound once and used twice: an empty task selects every row, any other value only that
// task's rows.
constexpr const char* kSelect =
    "SELECT received_at, task, uid, address, begin_state, end_state, start_time, end_time, peer_bytes, http_bytes,"
    " version, http_threads, cdn, dns, mac, memory_mib, cpu_mhz, disk, averages FROM downloads"
    " WHERE ?1 = '' OR task = ?1 ORDER BY task, id";

// Statements are finalized on every way out.
class Statement {
 public:
  // rc_ starts as SQLITE_ERROR, and ok() also demands a statement, since SQL with no statement in
  // it prepares as SQLITE_OK with a null handle.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// A NULL column yields a null pointer, read here as an empty string.
std::string Text(sqlite3_stmt* s, int column) {
  const unsigned char* t = sqlite3_column_text(s, column);
  return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
}

// The explicit length keeps embedded zero bytes, and SQLITE_TRANSIENT makes SQLite copy the text,
// so the string need not outlive the binding.
void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Prefers the message sqlite3_exec allocated and falls back to the connection's own; the allocated
// one is freed either way.
bool Exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

}  // namespace

StatsDatabase::StatsDatabase(std::string path) : path_(std::move(path)) {}

StatsDatabase::~StatsDatabase() { Close(); }

void StatsDatabase::Close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool StatsDatabase::Open() {
  if (db_ != nullptr) return true;
  // A failed open can still hand back a handle, which carries the message and must be closed;
  // without one there is only the fixed text.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    Close();
    return false;
  }
  // Another process holding the lock is waited for up to kDatabaseBusyMs before a statement fails
  // as busy.
  sqlite3_busy_timeout(db_, kDatabaseBusyMs);
  if (!Exec(db_, kSchema, error_)) {
    Close();
    return false;
  }
  return true;
}

void StatsDatabase::Append(StatsRow row) { pending_.Push(std::move(row)); }

bool StatsDatabase::Flush(std::size_t* written) {
  if (written != nullptr) *written = 0;
  // An empty queue succeeds without opening the file.
  if (pending_.size() == 0) return true;
  // A failed open is tried again next time (the disk may have room by then).
  if (!Open()) return false;
  if (WriteBatch()) {
    if (written != nullptr) *written = pending_.size();
    pending_.Clear();
    error_.clear();
    return true;
  }
  std::string ignored;
  // Its result is ignored: when BEGIN itself failed there is nothing to undo, and error_ keeps the
  // message of the step that failed.
  Exec(db_, "ROLLBACK", ignored);
  // A database replaced or repaired meanwhile is opened afresh.
  Close();
  return false;
}

bool StatsDatabase::WriteBatch() {
  // IMMEDIATE takes the write lock at the start, so a busy database fails here rather than halfway
  // through; the batch commits whole or not at all.
  if (!Exec(db_, "BEGIN IMMEDIATE", error_)) return false;
  Statement insert(db_, kInsert);
  if (!insert.ok()) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_stmt* s = insert.get();
  for (const StatsRow& r : pending_.rows()) {
    // One prepared statement serves every row; reset and cleared bindings keep one row's values
    // from leaking into the next.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    sqlite3_bind_int64(s, 1, r.received_at);
    BindText(s, 2, r.task);
    sqlite3_bind_int64(s, 3, r.uid);
    BindText(s, 4, r.address);
    BindText(s, 5, r.begin_state);
    BindText(s, 6, r.end_state);
    sqlite3_bind_int64(s, 7, r.start_time);
    sqlite3_bind_int64(s, 8, r.end_time);
    // Byte counts above the signed 64-bit range are stored as negative numbers; the casts in
    // ReadStatsRows turn the same bits back.
    sqlite3_bind_int64(s, 9, static_cast<sqlite3_int64>(r.peer_bytes));
    sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(r.http_bytes));
    sqlite3_bind_int64(s, 11, r.version);
    sqlite3_bind_int64(s, 12, r.http_threads);
    BindText(s, 13, r.cdn);
    BindText(s, 14, r.dns);
    BindText(s, 15, r.mac);
    sqlite3_bind_int64(s, 16, r.memory_mib);
    sqlite3_bind_int64(s, 17, r.cpu_mhz);
    BindText(s, 18, r.disk);
    BindText(s, 19, r.averages);
    if (sqlite3_step(s) != SQLITE_DONE) {
      error_ = sqlite3_errmsg(db_);
      return false;
    }
  }
  // A failed COMMIT leaves the transaction open for Flush to roll back.
  return Exec(db_, "COMMIT", error_);
}

bool ReadStatsRows(const std::string& path, const std::string& task, std::vector<StatsRow>& rows, std::string& error) {
  sqlite3* db = nullptr;
  // Read-only, so a report on a wrong path never creates a file.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kDatabaseBusyMs);
  bool ok = false;
  {
    Statement select(db, kSelect);
    if (select.ok()) {
      sqlite3_stmt* s = select.get();
      BindText(s, 1, task);
      int rc;
      // Any result other than SQLITE_ROW ends the loop, and only SQLITE_DONE counts as success;
      // rows pushed before a failure stay in `rows`.
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        StatsRow r;
        r.received_at = sqlite3_column_int64(s, 0);
        r.task = Text(s, 1);
        r.uid = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));
        r.address = Text(s, 3);
        r.begin_state = Text(s, 4);
        r.end_state = Text(s, 5);
        r.start_time = sqlite3_column_int64(s, 6);
        r.end_time = sqlite3_column_int64(s, 7);
        r.peer_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 8));
        r.http_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 9));
        r.version = static_cast<std::uint32_t>(sqlite3_column_int64(s, 10));
        r.http_threads = static_cast<std::uint32_t>(sqlite3_column_int64(s, 11));
        r.cdn = Text(s, 12);
        r.dns = Text(s, 13);
        r.mac = Text(s, 14);
        r.memory_mib = static_cast<std::uint32_t>(sqlite3_column_int64(s, 15));
        r.cpu_mhz = static_cast<std::uint32_t>(sqlite3_column_int64(s, 16));
        r.disk = Text(s, 17);
        r.averages = Text(s, 18);
        rows.push_back(std::move(r));
      }
      ok = rc == SQLITE_DONE;
    }
    // This also covers a failed prepare, which never steps.
    if (!ok) error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return ok;
}

namespace {

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The rank counts from one: with ten speeds, p 0.9 gives rank 9, sorted[8]; with five, p 0.5
  // gives ceil(2.5) = 3, sorted[2]. The clamp maps p 0 to the first value.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string Fixed(double v, int digits) {
  char text[64];
  // The clamp keeps even the widest value within the 64-byte buffer.
  std::snprintf(text, sizeof text, "%.*f", digits, std::clamp(v, -1e15, 1e15));
  return text;
}

constexpr std::size_t kTopCdnAddresses = 5;

using Sum = unsigned __int128;

// printf has no 128-bit conversion, so digits are built from the lowest up; the do-while prints 0
// as "0".
std::string Decimal(Sum v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// A download's speed in kB/s; its seconds at least one, whatever the row
// says.
double SpeedKbs(const StatsRow& r) {
  // The difference is taken in 128 bits so that extreme times cannot overflow; an end at or before
  // the start counts as one second, so 2,048,000 bytes give 2000 kB/s.
  const __int128 span = static_cast<__int128>(r.end_time) - r.start_time;
  const double seconds = span < 1 ? 1.0 : static_cast<double>(span);
  return (static_cast<double>(r.peer_bytes) + static_cast<double>(r.http_bytes)) / 1024.0 / seconds;
}

}  // namespace

std::string StatsReport(const std::vector<StatsRow>& rows) {
  std::map<std::string, std::vector<const StatsRow*>> tasks;
  for (const StatsRow& r : rows) tasks[r.task].push_back(&r);
  std::ostringstream out;
  if (tasks.empty()) out << "no downloads recorded\n";
  for (const auto& [task, list] : tasks) {
    std::map<std::string, std::size_t> by_state;
    std::map<std::string, std::size_t> cdn_uses;
    std::vector<double> speeds;
    // 128-bit sums hold any number of rows of 64-bit byte counts.
    Sum peer = 0, http = 0;
    for (const StatsRow* r : list) {
      ++by_state[r->end_state];
      peer += r->peer_bytes;
      http += r->http_bytes;
      speeds.push_back(SpeedKbs(*r));
      // The cdn field is read as whitespace-separated addresses, each occurrence counted once.
      std::istringstream addresses(r->cdn);
      std::string a;
      while (addresses >> a) ++cdn_uses[a];
    }
    std::sort(speeds.begin(), speeds.end());
    out << "task " << task << "\n  downloads: " << list.size();
    std::string states;
    // States come out in alphabetical order, as the map keeps them.
    for (const auto& [state, n] : by_state) states += (states.empty() ? "" : ", ") + state + " " + std::to_string(n);
    out << " (" << states << ")\n";
    out << "  speed kB/s: median " << Fixed(Percentile(speeds, 0.5), 1) << ", 90th percentile "
        << Fixed(Percentile(speeds, 0.9), 1) << "\n";
    const Sum total = peer + http;
    out << "  bytes: peers " << Decimal(peer) << ", CDN " << Decimal(http) << ", from peers "
        << Fixed(total == 0 ? 0.0 : 100.0 * static_cast<double>(peer) / static_cast<double>(total), 1) << "%\n";
    std::vector<std::pair<std::string, std::size_t>> top(cdn_uses.begin(), cdn_uses.end());
    // A stable sort by descending count keeps the map's alphabetical order among equal counts
    // before the list is cut to kTopCdnAddresses.
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > kTopCdnAddresses) top.resize(kTopCdnAddresses);
    out << "  CDN addresses:";
    if (top.empty()) out << " none";
    for (std::size_t i = 0; i < top.size(); ++i) {
      out << (i ? ", " : " ") << top[i].first << " (" << top[i].second << ")";
    }
    out << "\n";
  }
  return out.str();
}

int RunReportCommand(const std::vector<std::string>& args) {
  std::string path, task;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // --task is taken once and needs a value; an empty value exits with 2 at once, without the
    // usage text. A second --task, a second path or any other dash argument clears the path, so
    // the usage is printed.
    if (args[i] == "--task" && i + 1 < args.size() && task.empty()) {
      task = args[++i];
      if (task.empty()) return 2;
    } else if (path.empty() && !args[i].empty() && args[i][0] != '-') {
      path = args[i];
    } else {
      path.clear();
      break;
    }
  }
  // Exit codes: 2 for usage, 1 when reading fails, 0 after printing the report.
  if (path.empty()) {
    std::fputs("usage: kestra-tracker report FILE.sqlite [--task NAME]\n"
               "       kestra-tracker report postgresql://[USER@]HOST:PORT/DBNAME [--task NAME]\n",
               stderr);
    return 2;
  }
  std::vector<StatsRow> rows;
  std::string error;
  // The password comes from libpq's PGPASSWORD or PGPASSFILE here.
  if (!ReadStatsRowsAt(path, std::nullopt, task, rows, error)) {
    // A URL is not repeated: it may be one that carries a password.
    std::fprintf(stderr, "kestra-tracker: cannot read %s: %s\n", IsDatabaseUrl(path) ? "the database" : path.c_str(),
                 error.c_str());
    return 1;
  }
  std::fputs(StatsReport(rows).c_str(), stdout);
  return 0;
}

}  // namespace kestra::tracker
