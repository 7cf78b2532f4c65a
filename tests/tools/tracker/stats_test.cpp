// The tracker's side of the download statistics: which 110 messages become
// rows, the SQLite database under failure, and the report per task.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "downloader/p2p/stats_message.h"
#include "tests/support/temp_dir.h"
#include "tools/tracker/stats_db.h"
#include "tools/tracker/stats_row.h"
#include "tools/tracker/stats_sink.h"
#include "tools/tracker/stats_url.h"
#include "tools/tracker/tracker_server.h"

namespace kestra::tracker {
namespace {

namespace tm = zelt::tracker_msg;
using platform::net::Address;

tm::DownloadStats Stats(std::int32_t uid, std::uint32_t token) {
  tm::DownloadStats m;
  m.header = tm::MakeHeader(tm::kDownloadStats, 3, uid, token);
  m.begin_state = 0;
  m.end_state = 4;
  m.start_time = 1700000000;
  m.end_time = 1700000010;
  m.peer_bytes = 3000;
  m.http_bytes = 1000;
  m.cdn_count = 2;
  m.cdn = {0x7F000001, 0x7F000002};
  m.version = 27233;
  m.disk_caption = "disk\x01\xff";
  return m;
}

TEST(StatsRow, OnlyAPlausibleMessageOfTheMemberItNamesIsKept) {
  Member member;
  member.uid = 7;
  member.token = 99;
  member.swarm.fill(0xAB);
  member.seen = {0x7F000001, 4000};
  struct Case {
    const char* name;
    std::function<void(tm::DownloadStats&)> change;
    std::function<std::string(std::string)> cut;
    bool kept;
  } cases[] = {
      {"whole and plausible", {}, {}, true},
      {"short", {}, [](std::string d) { return d.substr(0, 183); }, false},
      {"header only", {}, [](std::string d) { return d.substr(0, 20); }, false},
      {"another uid", [](tm::DownloadStats& m) { m.header.uid = 8; }, {}, false},
      {"wrong token", [](tm::DownloadStats& m) { m.header.token = 98; }, {}, false},
      {"end before start", [](tm::DownloadStats& m) { m.end_time = m.start_time - 1; }, {}, false},
      {"peer total above 2^50", [](tm::DownloadStats& m) { m.peer_bytes = (1ull << 50) + 1; }, {}, false},
      {"http total above 2^50", [](tm::DownloadStats& m) { m.http_bytes = ~0ull; }, {}, false},
      {"nine CDN addresses", [](tm::DownloadStats& m) { m.cdn_count = 9; }, {}, false},
      {"unknown end state", [](tm::DownloadStats& m) { m.end_state = 7; }, {}, false},
      {"negative start", [](tm::DownloadStats& m) { m.start_time = -5; m.end_time = 0; }, {}, false},
      // Bytes: peers and CDN together within the task bound (64 GiB) and the
      // speed bound (1 GiB/s over the download's seconds, at least one).
      {"64 GiB in 64 s", [](tm::DownloadStats& m) { m.peer_bytes = m.http_bytes = 32ull << 30; m.end_time = m.start_time + 64; }, {}, true},
      {"one byte over 64 GiB", [](tm::DownloadStats& m) { m.peer_bytes = 32ull << 30; m.http_bytes = (32ull << 30) + 1; m.end_time = m.start_time + 1000; }, {}, false},
      {"2^50 bytes in one second", [](tm::DownloadStats& m) { m.peer_bytes = 1ull << 50; m.end_time = m.start_time + 1; }, {}, false},
      {"faster than 1 GiB/s", [](tm::DownloadStats& m) { m.http_bytes = (10ull << 30) + 1; m.peer_bytes = 0; }, {}, false},
      {"2^63 and 2^63", [](tm::DownloadStats& m) { m.peer_bytes = m.http_bytes = 1ull << 63; }, {}, false},
      // Times: from 2000 on, at most a day after the tracker's clock, 30 days long at most.
      {"start 0", [](tm::DownloadStats& m) { m.start_time = 0; m.end_time = 10; }, {}, false},
      {"start in 1999", [](tm::DownloadStats& m) { m.start_time = 946684799; }, {}, false},
      {"end at 2^62", [](tm::DownloadStats& m) { m.end_time = 1ll << 62; }, {}, false},
      {"end a day after now", [](tm::DownloadStats& m) { m.end_time = 1700000100 + 86400; m.start_time = m.end_time - 10; }, {}, true},
      {"end a day and a second after now", [](tm::DownloadStats& m) { m.end_time = 1700000100 + 86401; m.start_time = m.end_time - 10; }, {}, false},
      {"30 days long", [](tm::DownloadStats& m) { m.start_time = m.end_time - 30 * 86400; }, {}, true},
      {"30 days and a second long", [](tm::DownloadStats& m) { m.start_time = m.end_time - 30 * 86400 - 1; }, {}, false},
      // CDN addresses a client can have used; the slots beyond the count are not read.
      {"CDN 0.0.0.0", [](tm::DownloadStats& m) { m.cdn[1] = 0; }, {}, false},
      {"CDN 255.255.255.255", [](tm::DownloadStats& m) { m.cdn[0] = 0xFFFFFFFF; }, {}, false},
      {"CDN multicast", [](tm::DownloadStats& m) { m.cdn[0] = 0xE0000001; }, {}, false},
      {"beyond the count", [](tm::DownloadStats& m) { m.cdn[2] = 0xFFFFFFFF; }, {}, true},
      // Average speeds in kB/s: -1 when unknown, never beyond the speed bound.
      {"average -1", [](tm::DownloadStats& m) { m.averages[3] = -1.0f; }, {}, true},
      {"average -2", [](tm::DownloadStats& m) { m.averages[3] = -2.0f; }, {}, false},
      {"average NaN", [](tm::DownloadStats& m) { m.averages[0] = std::nanf(""); }, {}, false},
      {"average 2.2e12", [](tm::DownloadStats& m) { m.averages[9] = 2.2e12f; }, {}, false},
  };
  for (const Case& c : cases) {
    tm::DownloadStats m = Stats(7, 99);
    if (c.change) c.change(m);
    std::string d = tm::EncodeDownloadStats(m);
    if (c.cut) d = c.cut(d);
    auto row = DecodeStatsRow(d, member, 1700000100);
    EXPECT_EQ(row.has_value(), c.kept) << c.name;
  }
  // The bounds are the tracker's options.
  EXPECT_FALSE(DecodeStatsRow(tm::EncodeDownloadStats(Stats(7, 99)), member, 1700000100, {3999, 1u << 30}));
  EXPECT_TRUE(DecodeStatsRow(tm::EncodeDownloadStats(Stats(7, 99)), member, 1700000100, {4000, 400}));
  EXPECT_FALSE(DecodeStatsRow(tm::EncodeDownloadStats(Stats(7, 99)), member, 1700000100, {4000, 399}));
  auto row = DecodeStatsRow(tm::EncodeDownloadStats(Stats(7, 99)), member, 1700000100);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->task, "abababababababababababababababab");  // the swarm's digest
  EXPECT_EQ(row->address, "127.0.0.1:4000");
  EXPECT_EQ(row->end_state, "Finish");
  EXPECT_EQ(row->begin_state, "Begin");
  EXPECT_EQ(row->cdn, "127.0.0.1 127.0.0.2");
  EXPECT_EQ(row->disk, "disk??");
  EXPECT_EQ(row->peer_bytes, 3000u);
  EXPECT_EQ(row->received_at, 1700000100);
}

TEST(StatsRow, TheTrackerPassesOnlyItsLoggedInMembersStatistics) {
  MemorySwarmStore store;
  std::uint32_t r = 5;
  TrackerServer server(store, [&] { return r++; }, [] { return std::int64_t{1700000200}; });
  const Address a{0x7F000001, 1001}, stranger{0x7F000001, 1009};
  tm::Login login;
  login.header = tm::MakeHeader(tm::kLogin, 0, -1, 0);
  auto ack = server.Handle(tm::EncodeLogin(login), a, 0);
  ASSERT_EQ(ack.replies.size(), 1u);
  auto la = tm::DecodeLoginAck(ack.replies[0].datagram);
  ASSERT_TRUE(la);
  const std::string stats = tm::EncodeDownloadStats(Stats(la->uid, la->token));
  auto from_stranger = server.Handle(stats, stranger, 10);
  EXPECT_TRUE(from_stranger.dropped);
  EXPECT_FALSE(from_stranger.stats);
  auto not_logged_in = server.Handle(tm::EncodeDownloadStats(Stats(la->uid + 1, la->token)), a, 10);
  EXPECT_TRUE(not_logged_in.dropped);
  EXPECT_FALSE(not_logged_in.stats);
  auto from_member = server.Handle(stats, a, 10);
  EXPECT_FALSE(from_member.dropped);
  ASSERT_TRUE(from_member.stats);
  EXPECT_EQ(from_member.stats->uid, la->uid);
  EXPECT_EQ(from_member.stats->received_at, 1700000200);
  // A core reports its download once: the same or another message from the
  // same member gives no second row.
  for (const std::string& again : {stats, tm::EncodeDownloadStats(Stats(la->uid, la->token))}) {
    auto second = server.Handle(again, a, 20);
    EXPECT_TRUE(second.dropped);
    EXPECT_FALSE(second.stats);
  }
  // An implausible first message does not use the member's row up.
  tm::Login other = login;
  auto ack_b = tm::DecodeLoginAck(server.Handle(tm::EncodeLogin(other), stranger, 30).replies.at(0).datagram);
  ASSERT_TRUE(ack_b);
  tm::DownloadStats forged = Stats(ack_b->uid, ack_b->token);
  forged.cdn[0] = 0;
  EXPECT_FALSE(server.Handle(tm::EncodeDownloadStats(forged), stranger, 40).stats);
  EXPECT_TRUE(server.Handle(tm::EncodeDownloadStats(Stats(ack_b->uid, ack_b->token)), stranger, 50).stats);
}

StatsRow Row(const std::string& task, const std::string& end, std::uint64_t peer, std::uint64_t http,
             std::int64_t seconds, const std::string& cdn) {
  StatsRow r;
  r.task = task;
  r.end_state = end;
  r.begin_state = "Begin";
  r.start_time = 1000;
  r.end_time = 1000 + seconds;
  r.peer_bytes = peer;
  r.http_bytes = http;
  r.cdn = cdn;
  return r;
}

TEST(StatsDatabase, RowsGoInAndComeOutPerTask) {
  test::TempDir dir;
  const std::string path = dir / "stats.sqlite";
  {
    StatsDatabase db(path);
    db.Append(Row("t1", "Finish", 1024 * 100, 1024 * 300, 10, "127.0.0.1 127.0.0.2"));
    db.Append(Row("t2", "Fail", 0, 1024, 1, "127.0.0.9"));
    ASSERT_TRUE(db.Flush()) << db.error();
  }
  StatsDatabase again(path);  // the schema is there already
  again.Append(Row("t1", "Cancel", 0, 1024 * 20, 10, "127.0.0.2"));
  ASSERT_TRUE(again.Flush()) << again.error();
  std::vector<StatsRow> rows;
  std::string error;
  ASSERT_TRUE(ReadStatsRows(path, "", rows, error)) << error;
  EXPECT_EQ(rows.size(), 3u);
  rows.clear();
  ASSERT_TRUE(ReadStatsRows(path, "t1", rows, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].end_state, "Finish");
  EXPECT_EQ(rows[0].peer_bytes, 102400u);
  EXPECT_EQ(rows[1].end_state, "Cancel");
}

TEST(StatsReport, PerTaskStatesSpeedsBytesAndCdn) {
  std::vector<StatsRow> rows = {
      Row("t1", "Finish", 0, 1024 * 10, 10, "127.0.0.1"),          // 1 kB/s
      Row("t1", "Finish", 1024 * 10, 1024 * 10, 10, "127.0.0.1 127.0.0.2"),  // 2 kB/s
      Row("t1", "Fail", 0, 1024 * 30, 10, "127.0.0.2 127.0.0.1"),  // 3 kB/s
      Row("t1", "Cancel", 1024 * 40, 0, 10, ""),                  // 4 kB/s
      Row("t1", "Finish", 1024 * 100, 0, 0, ""),                  // 100 kB in no time: 100 kB/s
      Row("t2", "Finish", 0, 0, 5, ""),
  };
  EXPECT_EQ(StatsReport(rows),
            "task t1\n"
            "  downloads: 5 (Cancel 1, Fail 1, Finish 3)\n"
            "  speed kB/s: median 3.0, 90th percentile 100.0\n"
            "  bytes: peers 153600, CDN 51200, from peers 75.0%\n"
            "  CDN addresses: 127.0.0.1 (3), 127.0.0.2 (2)\n"
            "task t2\n"
            "  downloads: 1 (Finish 1)\n"
            "  speed kB/s: median 0.0, 90th percentile 0.0\n"
            "  bytes: peers 0, CDN 0, from peers 0.0%\n"
            "  CDN addresses: none\n");
  EXPECT_EQ(StatsReport({}), "no downloads recorded\n");
}

// Rows come from a file: whatever they hold, the sums do not wrap and the
// speeds are computed without overflow.
TEST(StatsReport, SumsOfHugeRowsDoNotWrap) {
  std::vector<StatsRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(Row("t", "Finish", 1ull << 63, 0, 10, ""));
  rows.push_back(Row("t", "Finish", 0, ~0ull, 10, ""));
  StatsRow odd = Row("t", "Fail", ~0ull, ~0ull, 0, "");
  odd.start_time = std::numeric_limits<std::int64_t>::min();
  odd.end_time = std::numeric_limits<std::int64_t>::max();
  rows.push_back(odd);
  const std::string report = StatsReport(rows);
  // 3 * 2^63 + (2^64 - 1) and 2 * (2^64 - 1).
  EXPECT_NE(report.find("  bytes: peers 46116860184273879039, CDN 36893488147419103230, from peers 55.6%\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  downloads: 5 (Fail 1, Finish 4)\n"), std::string::npos) << report;
}

// Rows wait in memory until the tracker's tick writes them, all in one go.
TEST(StatsDatabase, RowsAreWrittenTogetherByFlush) {
  test::TempDir dir;
  const std::string path = dir / "stats.sqlite";
  StatsDatabase db(path);
  for (int i = 0; i < 1800; ++i) db.Append(Row("t", "Finish", static_cast<std::uint64_t>(i), 0, 1, ""));
  EXPECT_EQ(db.pending(), 1800u);
  std::vector<StatsRow> rows;
  std::string error;
  EXPECT_FALSE(ReadStatsRows(path, "", rows, error) && !rows.empty()) << "written before the flush";
  std::size_t written = 0;
  ASSERT_TRUE(db.Flush(&written)) << db.error();
  EXPECT_EQ(written, 1800u);
  EXPECT_EQ(db.pending(), 0u);
  rows.clear();
  ASSERT_TRUE(ReadStatsRows(path, "", rows, error)) << error;
  ASSERT_EQ(rows.size(), 1800u);
  EXPECT_EQ(rows.back().peer_bytes, 1799u);
  EXPECT_TRUE(db.Flush(&written));
  EXPECT_EQ(written, 0u);
}

TEST(StatsDatabase, ALockedDatabaseKeepsTheRowsWaitingUntilItIsFree) {
  test::TempDir dir;
  const std::string path = dir / "stats.sqlite";
  StatsDatabase db(path);
  db.Append(Row("t", "Finish", 1, 1, 1, ""));
  ASSERT_TRUE(db.Flush()) << db.error();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  db.Append(Row("t", "Fail", 2, 2, 1, ""));
  EXPECT_FALSE(db.Flush());
  db.Append(Row("t", "Cancel", 3, 3, 1, ""));
  EXPECT_FALSE(db.Flush());
  EXPECT_EQ(db.pending(), 2u);
  EXPECT_NE(db.error(), "");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(db.Flush()) << db.error();
  EXPECT_EQ(db.pending(), 0u);
  std::vector<StatsRow> rows;
  std::string error;
  ASSERT_TRUE(ReadStatsRows(path, "t", rows, error)) << error;
  EXPECT_EQ(rows.size(), 3u);
}

TEST(StatsDatabase, UnusableDatabasesAreReportedNotFatal) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&, const std::string&)> lay;
  } cases[] = {
      {"corrupt file", [](const test::TempDir& d, const std::string&) { d.Write("stats.sqlite", std::string(4096, 'x')); }},
      {"a directory in its place",
       [](const test::TempDir&, const std::string& p) { std::filesystem::create_directories(p); }},
      {"missing directory", [](const test::TempDir&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string path = dir / "stats.sqlite";
    if (std::string(c.name) == "missing directory") path = dir / "no/such/dir/stats.sqlite";
    c.lay(dir, path);
    StatsDatabase db(path);
    db.Append(Row("t", "Finish", 1, 1, 1, ""));
    EXPECT_FALSE(db.Flush()) << c.name;
    EXPECT_NE(db.error(), "") << c.name;
    EXPECT_EQ(db.pending(), 1u) << c.name;
    std::vector<StatsRow> rows;
    std::string error;
    EXPECT_FALSE(ReadStatsRows(path, "", rows, error)) << c.name;
  }
}

TEST(StatsDatabase, WaitingRowsAreBounded) {
  test::TempDir dir;
  const std::string path = dir / "no/such/dir/stats.sqlite";
  StatsDatabase db(path);
  for (std::size_t i = 0; i < kMaxPendingRows + 3; ++i) db.Append(Row("t", "Finish", i, 0, 1, ""));
  EXPECT_EQ(db.pending(), kMaxPendingRows);
  EXPECT_EQ(db.dropped(), 3u);
}

// The rows of a failed batch go back in front of those that came meanwhile;
// the oldest beyond the bound go, and only they.
TEST(StatsDatabase, RowsBackFromAFailedBatchKeepTheirPlaceWithinTheBound) {
  PendingRows rows(4);
  for (std::uint64_t i = 0; i < 3; ++i) rows.Push(Row("t", "Finish", i, 0, 1, ""));
  std::vector<StatsRow> batch = rows.TakeAll();
  EXPECT_EQ(rows.size(), 0u);
  rows.Push(Row("t", "Finish", 3, 0, 1, ""));
  rows.Push(Row("t", "Finish", 4, 0, 1, ""));
  rows.PushFront(std::move(batch));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.dropped(), 1u);
  std::string order;
  for (const StatsRow& r : rows.rows()) order += std::to_string(r.peer_bytes);
  EXPECT_EQ(order, "1234");
}

TEST(StatsUrl, TheFormsTakenAndRefused) {
  struct Case {
    const char* url;
    UrlProblem problem;
    const char* user;
    const char* host;
    std::uint16_t port;
    const char* dbname;
  } cases[] = {
      {"postgresql://kestra@127.0.0.1:5432/stats", UrlProblem::kNone, "kestra", "127.0.0.1", 5432, "stats"},
      {"postgresql://db.example-1.internal:6543/tracker_stats", UrlProblem::kNone, "", "db.example-1.internal", 6543,
       "tracker_stats"},
      {"postgresql://u_1.x-y@h:1/d", UrlProblem::kNone, "u_1.x-y", "h", 1, "d"},
      {"postgresql://h:65535/d", UrlProblem::kNone, "", "h", 65535, "d"},
      // A password, however it is written, is refused as such.
      {"postgresql://kestra:secret@127.0.0.1:5432/stats", UrlProblem::kPassword, "", "", 0, ""},
      {"postgresql://kestra:@127.0.0.1:5432/stats", UrlProblem::kPassword, "", "", 0, ""},
      {"postgresql://:secret@127.0.0.1:5432/stats", UrlProblem::kPassword, "", "", 0, ""},
      {"postgresql://a:b@c@127.0.0.1:5432/stats", UrlProblem::kPassword, "", "", 0, ""},
      {"postgresql://kestra:secret@127.0.0.1", UrlProblem::kPassword, "", "", 0, ""},
      // Whatever else the form does not name.
      {"postgres://h:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432/", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:0/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:65536/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:+5/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:05432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://@h:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://[::1]:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432/d?sslmode=disable", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432/d/e", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432/d e", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432/d%20e", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://h:5432/d'", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://-h:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://a..b:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"postgresql://a_b:5432/d", UrlProblem::kMalformed, "", "", 0, ""},
      {"", UrlProblem::kMalformed, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    PostgresTarget target;
    std::string why;
    EXPECT_EQ(ParsePostgresUrl(c.url, target, why), c.problem) << c.url;
    EXPECT_EQ(why.empty(), c.problem == UrlProblem::kNone) << c.url;
    EXPECT_EQ(why.find("secret"), std::string::npos) << c.url;
    if (c.problem != UrlProblem::kNone) continue;
    EXPECT_EQ(target.user, c.user) << c.url;
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.port, c.port) << c.url;
    EXPECT_EQ(target.dbname, c.dbname) << c.url;
    EXPECT_EQ(PostgresUrl(target), c.url);
  }
  // Names at their bounds.
  PostgresTarget target;
  std::string why;
  const std::string name63(63, 'n'), host253 = std::string(125, 'h') + "." + std::string(127, 'h');
  EXPECT_EQ(ParsePostgresUrl("postgresql://" + name63 + "@" + host253 + ":1/" + name63, target, why), UrlProblem::kNone)
      << why;
  EXPECT_EQ(ParsePostgresUrl("postgresql://" + name63 + "n@h:1/d", target, why), UrlProblem::kMalformed);
  EXPECT_EQ(ParsePostgresUrl("postgresql://h" + host253 + ":1/d", target, why), UrlProblem::kMalformed);
  EXPECT_EQ(ParsePostgresUrl("postgresql://h:1/" + name63 + "n", target, why), UrlProblem::kMalformed);
  EXPECT_EQ(ParsePostgresUrl("postgresql://h:1/" + std::string(kMaxDatabaseUrl, 'd'), target, why),
            UrlProblem::kMalformed);
  // Which --stats values name a server and which a file.
  EXPECT_TRUE(IsDatabaseUrl("postgresql://h:1/d"));
  EXPECT_TRUE(IsDatabaseUrl("mysql://h:1/d"));
  EXPECT_FALSE(IsDatabaseUrl("stats.sqlite"));
  EXPECT_FALSE(IsDatabaseUrl("/var/lib/kestra/postgresql.sqlite"));
}

}  // namespace
}  // namespace kestra::tracker
