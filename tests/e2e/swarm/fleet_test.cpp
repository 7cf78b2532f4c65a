// A swarm of real cores behind a fleet of trackers: three kestra-tracker
// processes on one UDP port of 127.0.0.1 (--reuse-port), their swarms in one
// redis-server (append-only) and their statistics in one PostgreSQL, both
// started by the test. One instance is killed in the middle of the download;
// the kernel then hands its cores' datagrams to the others, which know them
// by the uid and token the dead one gave. Every leecher completes with bytes
// from peers, and "kestra-tracker report" counts each finished download once.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/swarm/swarm_support.h"
#include "tests/support/postgres_server.h"
#include "tests/support/program_run.h"
#include "tests/support/real_core.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_fleet.h"
#include "tests/support/wait_until.h"

namespace kestra::swarm {
namespace {

using test::Core;
using test::DatagramLine;
using test::DatagramLines;
using test::TempDir;
using test::TrackerFleet;

// Bounds for a swarm on a loaded machine, not measures.
constexpr int kSwarmWaitMs = 180000;
constexpr int kStatsWaitMs = 30000;
constexpr std::size_t kInstances = 3;
constexpr int kLeechers = 4;
constexpr std::uint32_t kBlock = 64 * 1024;
// Large enough that the leechers are still at it for a few seconds after the
// first blocks from peers (they reach some MB/s each on loopback): the kill
// falls in the middle.
constexpr std::size_t kFileBytes = 32 * 1024 * 1024 + 5;

struct Member {
  TempDir work;
  std::unique_ptr<Core> core = std::make_unique<Core>(work.path());
  std::string dir() const { return work / "dl"; }
  std::int32_t uid = -1;
  std::string source;  // the address its tracker datagrams come from
  std::optional<std::size_t> instance;
};

// The source and the instance of the core's accepted datagrams, once one
// instance has printed one with its uid.
bool Locate(const TrackerFleet& fleet, Member& m) {
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    for (const DatagramLine& l : DatagramLines(fleet.instance(i).Output())) {
      if (l.uid != m.uid || l.dropped) continue;
      m.source = l.source;
      m.instance = i;
      return true;
    }
  }
  return false;
}

// The lines of the living instances other than `except` for the source.
std::vector<DatagramLine> LinesElsewhere(const TrackerFleet& fleet, std::size_t except, const std::string& source) {
  std::vector<DatagramLine> lines;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    if (i == except) continue;
    for (const DatagramLine& l : DatagramLines(fleet.instance(i).Output()))
      if (l.source == source) lines.push_back(l);
  }
  return lines;
}

// uid -> the end states of its rows in the statistics table.
std::map<std::int32_t, std::vector<std::string>> RowsByUid(const test::PostgresServer& server) {
  std::map<std::int32_t, std::vector<std::string>> rows;
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=postgres user=" +
                               test::kPostgresUser;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, "SELECT uid, end_state FROM downloads");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i)
        rows[std::atoi(PQgetvalue(r, i, 0))].push_back(PQgetvalue(r, i, 1));
    }
    PQclear(r);
  }
  PQfinish(conn);
  return rows;
}

// "downloads: N (Finish K, ...)" of the report's single task: N and K.
struct Counted {
  std::uint64_t downloads = 0;
  std::uint64_t finished = 0;
};
std::optional<Counted> ReportCounts(const std::string& report) {
  static const std::regex line("\n  downloads: ([0-9]+) \\(([^)]*)\\)\n");
  static const std::regex finish("Finish ([0-9]+)");
  std::smatch m, f;
  if (!std::regex_search(report, m, line)) return std::nullopt;
  Counted c;
  c.downloads = std::strtoull(m[1].str().c_str(), nullptr, 10);
  const std::string states = m[2].str();
  if (std::regex_search(states, f, finish)) c.finished = std::strtoull(f[1].str().c_str(), nullptr, 10);
  return c;
}

TEST(TrackerFleetSwarm, LeechersCompleteAcrossAKilledInstanceAndAreCountedOnce) {
  test::RedisServer redis;
  test::PostgresServer postgres;
  TrackerFleet fleet(KESTRA_BIN_DIR, kInstances, {"--store", redis.Url(), "--stats", postgres.Url()});
  ASSERT_TRUE(fleet.up()) << fleet.Outputs();
  const SwarmTask task({{"data/a.pak", kFileBytes}}, 53, kBlock, "64k", fleet.Address());
  ASSERT_TRUE(task.ok()) << task.why();

  // Each core's uid, and the instance its datagrams reach, once it has one.
  auto locate = [&](Member& m) {
    const bool has_uid = test::WaitUntil(
        [&] {
          const auto uid = AskNumber(*m.core, "uid", "UserId");
          if (!uid || *uid == 0 || *uid >= 0x80000000u) return false;  // -1 before its login
          m.uid = static_cast<std::int32_t>(*uid);
          return true;
        },
        kSwarmWaitMs, 50);
    return has_uid && test::WaitUntil([&] { return Locate(fleet, m); }, kSwarmWaitMs, 50);
  };
  Member seeder;
  task.Place(seeder.dir());
  ASSERT_TRUE(seeder.core->Start(CoreArgs(seeder.dir(), task.Url())));
  ASSERT_TRUE(seeder.core->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs));
  ASSERT_TRUE(locate(seeder)) << fleet.Outputs();
  std::vector<std::unique_ptr<Member>> leechers;
  for (int i = 0; i < kLeechers; ++i) {
    leechers.push_back(std::make_unique<Member>());
    ASSERT_TRUE(leechers.back()->core->Start(CoreArgs(leechers.back()->dir(), task.Url())));
  }
  for (auto& l : leechers) ASSERT_TRUE(locate(*l)) << "uid " << l->uid << "\n" << fleet.Outputs();
  std::vector<Member*> all = {&seeder};
  for (auto& l : leechers) all.push_back(l.get());

  // In the middle: some leecher has blocks from peers, none is complete.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (auto& l : leechers) {
          const auto from_peers = AskNumber(*l->core, "cp2pdbs", "CurrentP2pDownloadBytes");
          if (from_peers && *from_peers > 0) return true;
        }
        return false;
      },
      kSwarmWaitMs, 20));
  for (std::size_t i = 0; i < leechers.size(); ++i) {
    const std::vector<int> states = leechers[i]->core->States();
    ASSERT_EQ(std::count(states.begin(), states.end(), protocol::kDownloadCompleted), 0)
        << "leecher " << i << " finished before the kill";
  }
  // The instance serving the most leechers goes.
  std::vector<int> served(kInstances, 0);
  for (auto& l : leechers) ++served[*l->instance];
  const std::size_t victim =
      static_cast<std::size_t>(std::max_element(served.begin(), served.end()) - served.begin());
  ASSERT_TRUE(fleet.Kill(victim));
  std::printf("killed tracker %zu, which served %d of %d leechers\n", victim, served[victim], kLeechers);

  // Its cores go on at the other instances, without a new Login, under the
  // uid and token the dead instance gave them.
  for (Member* m : all) {
    if (m->instance != victim) continue;
    ASSERT_TRUE(test::WaitUntil([&] { return !LinesElsewhere(fleet, victim, m->source).empty(); }, kSwarmWaitMs,
                                100))
        << m->source << "\n" << fleet.Outputs();
  }
  for (auto& l : leechers) {
    ASSERT_TRUE(l->core->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs)) << fleet.Outputs();
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    Member& m = *all[i];
    EXPECT_EQ(AskNumber(*m.core, "uid", "UserId"), std::optional<std::uint64_t>(m.uid)) << "core " << i;
    if (m.instance != victim) continue;
    for (const DatagramLine& l : LinesElsewhere(fleet, victim, m.source)) {
      EXPECT_NE(l.type, "Login") << "core " << i << " logged in again";
      EXPECT_EQ(l.uid, m.uid) << "core " << i;
      EXPECT_FALSE(l.dropped) << "core " << i << ": " << l.type << " dropped";
    }
  }
  for (std::size_t i = 0; i < leechers.size(); ++i) {
    Member& l = *leechers[i];
    EXPECT_EQ(task.Differences(l.dir()), "") << "leecher " << i;
    const auto from_peers = AskNumber(*l.core, "cp2pdbs", "CurrentP2pDownloadBytes");
    ASSERT_TRUE(from_peers.has_value()) << "leecher " << i;
    EXPECT_GT(*from_peers, 0u) << "leecher " << i;
  }

  // Each leecher's statistics reached PostgreSQL once, through whichever
  // instance serves it now; the report counts them.
  std::map<std::int32_t, std::vector<std::string>> rows;
  const bool stored = test::WaitUntil(
      [&] {
        rows = RowsByUid(postgres);
        return std::all_of(leechers.begin(), leechers.end(), [&](const auto& l) { return rows.count(l->uid) > 0; });
      },
      kStatsWaitMs, 200);
  EXPECT_TRUE(stored) << fleet.Outputs();
  std::size_t row_count = 0, finished_rows = 0;
  for (const auto& [uid, states] : rows) {
    row_count += states.size();
    finished_rows += static_cast<std::size_t>(std::count(states.begin(), states.end(), "Finish"));
    EXPECT_EQ(states.size(), 1u) << "uid " << uid << " has more than one row";
  }
  for (auto& l : leechers) {
    ASSERT_EQ(rows[l->uid].size(), 1u) << "uid " << l->uid;
    EXPECT_EQ(rows[l->uid][0], "Finish") << "uid " << l->uid;
  }
  // Only the seeder, complete from the start, may add a row of its own.
  EXPECT_LE(row_count, all.size());
  TempDir report_dir;
  const test::ProgramRun report =
      test::RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-tracker", "report", postgres.Url()}, report_dir.path());
  EXPECT_EQ(report.exit_code, std::optional<int>(0)) << report.output;
  std::printf("%s", report.output.c_str());
  const auto counted = ReportCounts(report.output);
  ASSERT_TRUE(counted) << report.output;
  EXPECT_EQ(counted->downloads, row_count) << report.output;
  EXPECT_EQ(counted->finished, finished_rows) << report.output;
  EXPECT_GE(counted->finished, static_cast<std::uint64_t>(kLeechers)) << report.output;

  for (Member* m : all) {
    m->core->Send("quit");
    EXPECT_EQ(m->core->Wait(60000), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kestra::swarm
