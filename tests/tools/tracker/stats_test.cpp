// The tracker's side of the download statistics: which 110 messages become
// rows, the SQLite database under failure, and the report per task.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "downloader/p2p/stats_message.h"
#include "tests/support/temp_dir.h"
#include "tools/tracker/stats_db.h"
#include "tools/tracker/stats_row.h"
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
      {"total at 2^50", [](tm::DownloadStats& m) { m.http_bytes = 1ull << 50; }, {}, true},
      {"nine CDN addresses", [](tm::DownloadStats& m) { m.cdn_count = 9; }, {}, false},
      {"unknown end state", [](tm::DownloadStats& m) { m.end_state = 7; }, {}, false},
      {"negative start", [](tm::DownloadStats& m) { m.start_time = -5; m.end_time = 0; }, {}, false},
  };
  for (const Case& c : cases) {
    tm::DownloadStats m = Stats(7, 99);
    if (c.change) c.change(m);
    std::string d = tm::EncodeDownloadStats(m);
    if (c.cut) d = c.cut(d);
    auto row = DecodeStatsRow(d, member, 1700000100);
    EXPECT_EQ(row.has_value(), c.kept) << c.name;
  }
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
    ASSERT_TRUE(db.Append(Row("t1", "Finish", 1024 * 100, 1024 * 300, 10, "127.0.0.1 127.0.0.2"))) << db.error();
    ASSERT_TRUE(db.Append(Row("t2", "Fail", 0, 1024, 1, "127.0.0.9"))) << db.error();
  }
  StatsDatabase again(path);  // the schema is there already
  ASSERT_TRUE(again.Append(Row("t1", "Cancel", 0, 1024 * 20, 10, "127.0.0.2"))) << again.error();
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

TEST(StatsDatabase, ALockedDatabaseKeepsTheRowsWaitingUntilItIsFree) {
  test::TempDir dir;
  const std::string path = dir / "stats.sqlite";
  StatsDatabase db(path);
  ASSERT_TRUE(db.Append(Row("t", "Finish", 1, 1, 1, ""))) << db.error();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(db.Append(Row("t", "Fail", 2, 2, 1, "")));
  EXPECT_FALSE(db.Append(Row("t", "Cancel", 3, 3, 1, "")));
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
    EXPECT_FALSE(db.Append(Row("t", "Finish", 1, 1, 1, ""))) << c.name;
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

}  // namespace
}  // namespace kestra::tracker
