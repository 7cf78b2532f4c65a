/*
 * Stores the tracker's statistics rows in a PostgreSQL table through libpq and reads them back for
 * reports. A PostgresStatsSink keeps waiting rows on the tracker's thread and shares a Writer with
 * one writer thread; all handover goes through the Writer's mutex and two condition variables.
 * Flush moves the waiting rows into Writer::batch and wakes the writer, which connects when
 * needed, makes the table and commits the batch while the lock is released, then posts the outcome
 * for the next Flush to collect through Collect. ReadPostgresRows opens its own short-lived
 * connection for each call.
 */
#include "tools/tracker/stats_pg.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <string_view>

namespace kestra::tracker {
namespace {

// row_key is UNIQUE so that the ON CONFLICT clause of the inserts can skip a row already stored;
// NUMERIC(20, 0) holds any 64-bit unsigned byte count, whose largest value has 20 digits, and
// BIGINT holds every 32-bit unsigned field.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS downloads ("
    " id BIGSERIAL PRIMARY KEY, row_key TEXT NOT NULL UNIQUE,"
    " received_at BIGINT NOT NULL, task TEXT NOT NULL, uid INTEGER NOT NULL, address TEXT NOT NULL,"
    " begin_state TEXT NOT NULL, end_state TEXT NOT NULL, start_time BIGINT NOT NULL, end_time BIGINT NOT NULL,"
    " peer_bytes NUMERIC(20, 0) NOT NULL, http_bytes NUMERIC(20, 0) NOT NULL, version BIGINT NOT NULL,"
    " http_threads BIGINT NOT NULL, cdn TEXT NOT NULL, dns TEXT NOT NULL, mac TEXT NOT NULL,"
    " memory_mib BIGINT NOT NULL, cpu_mhz BIGINT NOT NULL, disk TEXT NOT NULL, averages TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS downloads_task ON downloads(task);";

// The order here must match the order of the pushes in AddValues, and the number of names must
// equal kColumnCount, because the placeholders are numbered in this order.
constexpr const char* kColumns =
    "row_key, received_at, task, uid, address, begin_state, end_state, start_time, end_time, peer_bytes,"
    " http_bytes, version, http_threads, cdn, dns, mac, memory_mib, cpu_mhz, disk, averages";
constexpr std::size_t kColumnCount = 20;

// The 19 columns leave out id and row_key, and ReadPostgresRows reads them by these positions; an
// empty $1 selects every task, and ordering by the BIGSERIAL id gives arrival order within a task.
constexpr const char* kSelect =
    "SELECT received_at, task, uid, address, begin_state, end_state, start_time, end_time, peer_bytes, http_bytes,"
    " version, http_threads, cdn, dns, mac, memory_mib, cpu_mhz, disk, averages FROM downloads"
    " WHERE $1 = '' OR task = $1 ORDER BY task, id";
// The SQLSTATE of a query on a table that does not exist.
constexpr std::string_view kUndefinedTable = "42P01";

// libpq's messages end in a newline and may hold several lines: one line.
std::string OneLine(const char* message) {
  // Example: "ERROR:  x\nDETAIL:  y\n" loses its final newline and becomes "ERROR:  x DETAIL:  y".
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  // A null or blank message still yields a reason, so no caller ever reports an empty error.
  return text.empty() ? "unknown database error" : text;
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A connection with bounded waits, or nullptr with the reason.
Conn Connect(const PostgresTarget& target, const std::optional<std::string>& password, std::string& error) {
  const std::string port = std::to_string(target.port);
  const std::string connect_timeout = std::to_string(kPostgresConnectTimeoutSeconds);
  // The server's notices ("already exists, skipping") are no news to the log.
  const std::string options =
      "-c statement_timeout=" + std::to_string(kPostgresStatementTimeoutMs) + " -c client_min_messages=warning";
  const std::string user_timeout = std::to_string(kPostgresTcpUserTimeoutMs);
  // keys and values are parallel arrays and must stay the same length; the keepalive values start
  // probing after 5 idle seconds, every 2 seconds, and give up after 3 lost probes.
  std::vector<const char*> keys = {"host", "port", "dbname", "connect_timeout", "options", "application_name",
                                   "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                   "tcp_user_timeout"};
  std::vector<const char*> values = {target.host.c_str(), port.c_str(), target.dbname.c_str(), connect_timeout.c_str(),
                                     options.c_str(), "kestra-tracker", "1", "5", "2", "3", user_timeout.c_str()};
  // Without a user or password the key is left out entirely, so libpq's own defaults apply.
  if (!target.user.empty()) {
    keys.push_back("user");
    values.push_back(target.user.c_str());
  }
  if (password) {
    keys.push_back("password");
    values.push_back(password->c_str());
  }
  // libpq reads both arrays up to these null entries.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 means dbname is taken as a plain name and is never expanded as a connection
  // string.
  Conn conn(PQconnectdbParams(keys.data(), values.data(), 0));
  // PQconnectdbParams returns null only when it cannot allocate the connection object; every other
  // failure comes back as a connection in a bad status.
  if (!conn) {
    error = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    error = OneLine(PQerrorMessage(conn.get()));
    return nullptr;
  }
  return conn;
}

// Only PGRES_COMMAND_OK counts as success; with kSchema, which holds two statements, PQexec
// reports the result of the last one.
bool Exec(PGconn* conn, const char* sql, std::string& error) {
  Result r(PQexec(conn, sql));
  if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
  error = OneLine(PQerrorMessage(conn));
  return false;
}

// "INSERT ... VALUES ($1, ..., $20), ($21, ...) ON CONFLICT DO NOTHING" for
// n rows: placeholders only, never a value.
std::string InsertStatement(std::size_t n) {
  // Example: n = 2 gives "... VALUES ($1,...,$20),($21,...,$40) ON CONFLICT (row_key) DO NOTHING".
  std::string sql = std::string("INSERT INTO downloads (") + kColumns + ") VALUES ";
  std::size_t p = 1;
  for (std::size_t i = 0; i < n; ++i) {
    sql += i ? ",(" : "(";
    for (std::size_t c = 0; c < kColumnCount; ++c) sql += (c ? ",$" : "$") + std::to_string(p++);
    sql += ")";
  }
  return sql + " ON CONFLICT (row_key) DO NOTHING";
}

void AddValues(const StatsRow& r, std::vector<std::string>& v) {
  v.push_back(r.key);
  v.push_back(std::to_string(r.received_at));
  v.push_back(r.task);
  v.push_back(std::to_string(r.uid));
  v.push_back(r.address);
  v.push_back(r.begin_state);
  v.push_back(r.end_state);
  v.push_back(std::to_string(r.start_time));
  v.push_back(std::to_string(r.end_time));
  v.push_back(std::to_string(r.peer_bytes));
  v.push_back(std::to_string(r.http_bytes));
  v.push_back(std::to_string(r.version));
  v.push_back(std::to_string(r.http_threads));
  v.push_back(r.cdn);
  v.push_back(r.dns);
  v.push_back(r.mac);
  v.push_back(std::to_string(r.memory_mib));
  v.push_back(std::to_string(r.cpu_mhz));
  v.push_back(r.disk);
  v.push_back(r.averages);
}

// Values are passed as text with no types, so the server infers each parameter's type from the
// column it goes into.
bool InsertRows(PGconn* conn, const StatsRow* rows, std::size_t n, std::string& error) {
  std::vector<std::string> values;
  values.reserve(n * kColumnCount);
  for (std::size_t i = 0; i < n; ++i) AddValues(rows[i], values);
  // The pointers are taken only once values is complete, because growing values could move the
  // strings they point into.
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const std::string& v : values) pointers.push_back(v.c_str());
  const std::string sql = InsertStatement(n);
  // At most kRowsPerInsert rows of 20 parameters each, that is 10000, are passed, which fits
  // easily in the int count.
  Result r(PQexecParams(conn, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(), nullptr,
                        nullptr, 0));
  if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
  error = OneLine(PQerrorMessage(conn));
  return false;
}

// The whole batch in one transaction.
bool WriteBatch(PGconn* conn, const std::vector<StatsRow>& rows, std::string& error) {
  // Example: 1200 rows go in as inserts of 500, 500 and 200 rows inside one transaction, so either
  // all of them commit or none do.
  if (!Exec(conn, "BEGIN", error)) return false;
  for (std::size_t i = 0; i < rows.size(); i += kRowsPerInsert) {
    if (!InsertRows(conn, rows.data() + i, std::min(kRowsPerInsert, rows.size() - i), error)) {
      // The ROLLBACK's own error goes into a separate string so that error keeps the insert's
      // reason.
      std::string ignored;
      Exec(conn, "ROLLBACK", ignored);
      return false;
    }
  }
  // A failed COMMIT returns false, and the rows are then sent again later; because of row_key, a
  // commit that succeeded but whose answer was lost stores nothing twice.
  return Exec(conn, "COMMIT", error);
}

// Succeeds only when the whole non-empty text is a number that fits T; for example, "-1" or
// "4294967296" read into a 32-bit unsigned field fails.
template <typename T>
bool Number(const char* text, T& out) {
  const std::string_view s = text != nullptr ? text : "";
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

// What the tracker's thread and the writer thread share; it outlives a
// writer abandoned at the end while it still waits for the server.
struct PostgresStatsSink::Writer {
  // target and password are set before the thread starts and are only read afterwards.
  PostgresTarget target;
  std::optional<std::string> password;
  std::mutex mutex;
  std::condition_variable wake;      // a batch or the stop for the writer
  std::condition_variable finished;  // a batch back, or the writer ended
  std::vector<StatsRow> batch;       // handed over, or back after a failure
  // has_batch is set by Flush and cleared by the writer; done is set by the writer and cleared by
  // Collect, and the two together make a one-batch handshake.
  bool has_batch = false;
  bool done = false;
  bool ok = false;
  std::size_t written = 0;
  std::string error;
  // stop is set only by the destructor, and ended is set by the writer as the last thing it does.
  bool stop = false;
  bool ended = false;
};

namespace {

// The shared_ptr taken by value keeps the Writer alive even after a detached sink has been
// destroyed.
void RunWriter(std::shared_ptr<PostgresStatsSink::Writer> w) {
  Conn conn;
  std::unique_lock lock(w->mutex);
  for (;;) {
    // The writer sees stop only while it is idle here, so a batch already under way is finished
    // before the thread ends.
    w->wake.wait(lock, [&] { return w->stop || w->has_batch; });
    if (w->stop) break;
    std::vector<StatsRow> rows = std::move(w->batch);
    // The lock is released for all network work, so Flush on the tracker's thread never waits on
    // the server.
    lock.unlock();
    std::string error;
    // A connection lost since the last batch is made again, with the table.
    if (conn && PQstatus(conn.get()) != CONNECTION_OK) conn.reset();
    if (!conn) {
      conn = Connect(w->target, w->password, error);
      // The schema statement runs on every new connection, so a table dropped or never made is
      // made before the inserts; if it fails, the connection is dropped and the next batch tries
      // again.
      if (conn && !Exec(conn.get(), kSchema, error)) conn.reset();
    }
    const bool ok = conn && WriteBatch(conn.get(), rows, error);
    // A connection broken during the batch is dropped here, so the next batch reconnects instead
    // of failing on a dead connection.
    if (!ok && conn && PQstatus(conn.get()) != CONNECTION_OK) conn.reset();
    lock.lock();
    w->has_batch = false;
    w->done = true;
    w->ok = ok;
    w->error = error;
    w->written = ok ? rows.size() : 0;
    // A failed batch is put back into the Writer for Collect to return to the front of the queue.
    if (!ok) w->batch = std::move(rows);
    w->finished.notify_all();
  }
  w->ended = true;
  w->finished.notify_all();
}

}  // namespace

PostgresStatsSink::PostgresStatsSink(PostgresTarget target, std::optional<std::string> password)
    : writer_(std::make_shared<Writer>()) {
  writer_->target = std::move(target);
  writer_->password = std::move(password);
  // The two random 32-bit values print as 16 hex digits and a dash, for example
  // "0a1b2c3d4e5f6071-", so that trackers sharing the table use different keys.
  std::random_device random;
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%08x%08x-", random(), random());
  key_prefix_ = prefix;
  // The thread starts only after every Writer field it reads has been set.
  thread_ = std::thread(RunWriter, writer_);
}

PostgresStatsSink::~PostgresStatsSink() {
  std::unique_lock lock(writer_->mutex);
  writer_->stop = true;
  writer_->wake.notify_all();
  // Waits at most kWriterStopWaitMs for the writer to finish any batch it is writing.
  const bool ended =
      writer_->finished.wait_for(lock, std::chrono::milliseconds(kWriterStopWaitMs), [&] { return writer_->ended; });
  lock.unlock();
  // A writer still waiting for a frozen server is left to end on its own.
  if (ended) {
    thread_.join();
  } else {
    // The detached thread still owns a reference to the Writer, so the Writer stays valid until
    // that thread ends.
    thread_.detach();
  }
}

void PostgresStatsSink::Append(StatsRow row) {
  // Example: with the prefix above, the first rows get the keys "0a1b2c3d4e5f6071-0",
  // "0a1b2c3d4e5f6071-1", and so on.
  row.key = key_prefix_ + std::to_string(next_key_++);
  pending_.Push(std::move(row));
}

bool PostgresStatsSink::Collect(std::size_t* written) {
  // Called under the writer's lock.
  if (!writer_->done) return true;
  writer_->done = false;
  in_flight_ = 0;
  if (writer_->ok) {
    if (written != nullptr) *written = writer_->written;
    error_.clear();
    return true;
  }
  error_ = writer_->error;
  // The failed rows go ahead of those that arrived meanwhile, and the bound may then drop the
  // oldest of them.
  pending_.PushFront(std::move(writer_->batch));
  writer_->batch.clear();
  return false;
}

bool PostgresStatsSink::Flush(std::size_t* written) {
  if (written != nullptr) *written = 0;
  std::lock_guard lock(writer_->mutex);
  // A failure is not sent again at once: the tracker's next try is a second later.
  const bool failed = !Collect(written);
  // Only one batch is ever away at a time; in_flight_ keeps those rows counted in pending() until
  // the outcome comes back.
  if (!failed && in_flight_ == 0 && pending_.size() > 0) {
    writer_->batch = pending_.TakeAll();
    in_flight_ = writer_->batch.size();
    sent_at_ = std::chrono::steady_clock::now();
    writer_->has_batch = true;
    error_.clear();
    writer_->wake.notify_all();
  } else if (in_flight_ > 0) {
    // Example: a batch sent 16 s ago exceeds the 15000 ms limit, and the error reads "no answer
    // from the database for 16 s" while the batch keeps waiting.
    const auto away = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent_at_);
    if (away >= std::chrono::milliseconds(kPostgresBatchSilenceMs))
      error_ = "no answer from the database for " + std::to_string(away.count()) + " s";
  }
  return error_.empty();
}

bool PostgresStatsSink::Drain(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Each pass collects an outcome and sends whatever waits; a failed batch ends the drain at
    // once.
    if (!Flush()) return false;
    if (pending() == 0) return true;
    std::unique_lock lock(writer_->mutex);
    // Wakes when the writer posts an outcome, which the next pass collects, and gives up at the
    // deadline, so the drain takes at most timeout_ms in all.
    if (!writer_->finished.wait_until(lock, deadline, [&] { return writer_->done; })) return false;
  }
}

bool ReadPostgresRows(const PostgresTarget& target, const std::optional<std::string>& password,
                      const std::string& task, std::vector<StatsRow>& rows, std::string& error) {
  Conn conn = Connect(target, password, error);
  if (!conn) return false;
  const char* params[] = {task.c_str()};
  Result r(PQexecParams(conn.get(), kSelect, 1, nullptr, params, nullptr, nullptr, 0));
  if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    // No tracker has written a row yet: the table is made with the first.
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    // A missing table means no tracker has written yet, which counts as success with no rows.
    if (state != nullptr && std::string_view(state) == kUndefinedTable) return true;
    error = OneLine(PQerrorMessage(conn.get()));
    return false;
  }
  const int n = PQntuples(r.get());
  // Guards the column positions used below against a table whose shape differs from kSelect.
  if (PQnfields(r.get()) != 19) {
    error = "unexpected columns in downloads";
    return false;
  }
  for (int i = 0; i < n; ++i) {
    // Every column is NOT NULL, so PQgetvalue always gives the stored text.
    auto text = [&](int column) { return std::string(PQgetvalue(r.get(), i, column)); };
    auto value = [&](int column) { return PQgetvalue(r.get(), i, column); };
    StatsRow row;
    row.task = text(1);
    row.address = text(3);
    row.begin_state = text(4);
    row.end_state = text(5);
    row.cdn = text(12);
    row.dns = text(13);
    row.mac = text(14);
    row.disk = text(17);
    row.averages = text(18);
    const bool numbers = Number(value(0), row.received_at) && Number(value(2), row.uid) &&
                         Number(value(6), row.start_time) && Number(value(7), row.end_time) &&
                         Number(value(8), row.peer_bytes) && Number(value(9), row.http_bytes) &&
                         Number(value(10), row.version) && Number(value(11), row.http_threads) &&
                         Number(value(15), row.memory_mib) && Number(value(16), row.cpu_mhz);
    if (!numbers) {
      // The row number is counted from 1, in the order of the query.
      error = "a value out of range in row " + std::to_string(i + 1) + " of downloads";
      return false;
    }
    rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace kestra::tracker
