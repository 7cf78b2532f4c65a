// Two real downloader cores and kestra-tracker on loopback: a seeder that
// holds the task's files and a leecher whose CDN does not answer. The
// leecher gets every block from the seeder over a peer link, MD5-checked,
// and says so in "cp2pdbs" and "stat".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/protocol/protocol.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_child.h"

namespace kestra::e2e {
namespace {

using namespace kestra::test;  // NOLINT: the shared fixtures of the core

// Nothing listens on port 1 of loopback: every CDN request is refused.
constexpr char kDeadCdn[] = "http://127.0.0.1:1/task";

std::vector<std::string> PeerArgs(const TempDir& work, const std::string& http_url) {
  return {"-Dir", work / "dl", "-HttpUrl", http_url, "-Torrent", "task.torrent", "-DownloadLimit", "1000000",
          "-UploadLimit", "1000000", "-LocalIp", "127.0.0.1"};
}

void PlaceFiles(const TaskFiles& task, const TempDir& work) {
  for (const auto& [name, content] : task.files) {
    const std::filesystem::path path = std::filesystem::path(work / "dl") / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
}

// The port of the core's peer listener, from its log ("" when none).
std::string ListenPort(const std::string& log) {
  const std::string mark = "UserManager::ListenPeer 监听p2p端口成功 port=";
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return {};
  std::size_t end = at + mark.size();
  while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
  return log.substr(at + mark.size(), end - at - mark.size());
}

// The text occurs with no digit right after it (a port or uid is whole).
bool HasWhole(const std::string& log, const std::string& text) {
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t end = at + text.size();
    if (end == log.size() || log[end] < '0' || log[end] > '9') return true;
  }
  return false;
}

// The value of KEY after asking the core with the command.
std::string Ask(Core& core, const std::string& command, const std::string& key) {
  const std::size_t mark = core.lines().size();
  core.Send(command);
  if (!core.WaitLine(key + "=", mark, 30000)) return {};
  return core.Last(key).value_or("");
}

// How the leecher's CDN behaves.
struct CdnCase {
  const char* name;
  bool dead;           // refuses every request: every byte must come from the seeder
  const char* limit;   // nginx rate limit of a working CDN
};

TEST(CorePeers, LeecherCompletesFromTheSeederBesideItsCdn) {
  const CdnCase cases[] = {{"no working CDN", true, ""}, {"slow CDN", false, "limit_rate 300k;"}};
  for (const CdnCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerChild tracker(KESTRA_BIN_DIR);
    ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
    TempDir seed_work, leech_work, www;
    // Large enough that the HTTP threads' runs (ten blocks each) leave
    // blocks for the peer link.
    const TaskFiles task = MakeFiles({{"data/a.pak", 12 * 1024 * 1024 + 5}, {"data/b.pak", 700 * 1024 + 3},
                                      {"readme.txt", 1200}},
                                     21);
    LoggedNginx server(www.path(), c.limit);
    std::string why;
    const std::string cdn = c.dead ? std::string(kDeadCdn) : server.Url("/task");
    ASSERT_TRUE(PublishTask(task, www.path(), 262144, {cdn + "<1>"}, why, {tracker.Address()})) << why;
    PlaceFiles(task, seed_work);

    Core seeder(seed_work.path());
    ASSERT_TRUE(seeder.Start(PeerArgs(seed_work, server.Url("/task"))));
    ASSERT_TRUE(seeder.WaitState(protocol::kDownloadCompleted));
    Core leecher(leech_work.path());
    ASSERT_TRUE(leecher.Start(PeerArgs(leech_work, server.Url("/task"))));
    ASSERT_TRUE(leecher.WaitState(protocol::kDownloadCompleted)) << tracker.Output();

    const std::uint64_t from_peers =
        std::strtoull(Ask(leecher, "get cp2pdbs", "CurrentP2pDownloadBytes").c_str(), nullptr, 10);
    const std::uint64_t from_cdn = server.BytesUnder("/task/data/") + server.BytesUnder("/task/readme.txt");
    if (c.dead) {
      // Every byte came over the peer link; none from a CDN.
      EXPECT_EQ(from_peers, task.Total());
      EXPECT_EQ(from_cdn, 0u);
    } else {
      EXPECT_GT(from_peers, 0u);
      EXPECT_GE(from_peers + from_cdn, task.Total());
    }
    const std::string seeder_uid = Ask(seeder, "get uid", "UserId");
    EXPECT_GT(std::atoi(seeder_uid.c_str()), 0);
    // The link stays open after completion: both sides count it.
    Ask(leecher, "stat", "ConnectNum");
    EXPECT_EQ(leecher.Last("ConnectNum"), "1");
    EXPECT_EQ(leecher.Last("DownloadUserNum"), "1");
    EXPECT_EQ(leecher.Last("UploadUserNum"), "0");
    Ask(seeder, "stat", "ConnectNum");
    EXPECT_EQ(seeder.Last("ConnectNum"), "1");
    EXPECT_EQ(seeder.Last("UploadUserNum"), "1");
    EXPECT_EQ(seeder.Last("DownloadUserNum"), "0");
    EXPECT_EQ(Ask(seeder, "get cp2pdbs", "CurrentP2pDownloadBytes"), "0");

    const std::string leecher_uid = Ask(leecher, "get uid", "UserId");
    leecher.Send("quit");
    EXPECT_EQ(leecher.Wait(60000), std::optional<int>(0));
    seeder.Send("quit");
    EXPECT_EQ(seeder.Wait(60000), std::optional<int>(0));
    for (const auto& [name, content] : task.files) {
      EXPECT_TRUE(ReadFile(leech_work / ("dl/" + name)) == content) << name << " differs";
    }
    // The link was made to the port the other side bound and announced in
    // its Login (either side may have called the other).
    const std::string seeder_log = ReadFile(seed_work / "p2p.log");
    const std::string leecher_log = ReadFile(leech_work / "p2p.log");
    const std::string seeder_port = ListenPort(seeder_log);
    const std::string leecher_port = ListenPort(leecher_log);
    ASSERT_FALSE(seeder_port.empty());
    ASSERT_FALSE(leecher_port.empty());
    const bool leecher_called =
        HasWhole(leecher_log, "UserManager::ConnectPeerInfo uid=" + seeder_uid + " addr=127.0.0.1:" + seeder_port);
    const bool seeder_called =
        HasWhole(seeder_log, "UserManager::ConnectPeerInfo uid=" + leecher_uid + " addr=127.0.0.1:" + leecher_port);
    EXPECT_TRUE(leecher_called || seeder_called);
  }
}

// Another build of the core (KESTRA_TEST_PEER_CORE_PROGRAM, e.g. one built
// from an earlier commit by scripts/build-core-at) and this one exchange every block of a task in
// both directions: the messages on the wire are the same.
TEST(CorePeers, AnotherBuildAndThisOneExchangeBlocksBothWays) {
  const char* other = std::getenv("KESTRA_TEST_PEER_CORE_PROGRAM");
  if (other == nullptr || *other == '\0' || !std::filesystem::exists(other)) {
    GTEST_SKIP() << "KESTRA_TEST_PEER_CORE_PROGRAM names no core program";
  }
  struct Case {
    const char* name;
    std::string seeder_program, leecher_program;
  };
  const Case cases[] = {{"other build seeds", other, CoreProgram()}, {"this build seeds", CoreProgram(), other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerChild tracker(KESTRA_BIN_DIR);
    ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
    TempDir seed_work, leech_work, www;
    const TaskFiles task = MakeFiles({{"data/a.pak", 3 * 1024 * 1024 + 5}, {"readme.txt", 1200}}, 22);
    std::string why;
    ASSERT_TRUE(PublishTask(task, www.path(), 262144, {std::string(kDeadCdn) + "<1>"}, why, {tracker.Address()}))
        << why;
    PlaceFiles(task, seed_work);
    LoggedNginx server(www.path());
    Core seeder(seed_work.path());
    ASSERT_TRUE(seeder.Start(PeerArgs(seed_work, server.Url("/task")), c.seeder_program));
    ASSERT_TRUE(seeder.WaitState(protocol::kDownloadCompleted));
    Core leecher(leech_work.path());
    ASSERT_TRUE(leecher.Start(PeerArgs(leech_work, server.Url("/task")), c.leecher_program));
    ASSERT_TRUE(leecher.WaitState(protocol::kDownloadCompleted)) << tracker.Output();
    // No CDN answers: every byte came over the peer link.
    const std::uint64_t from_peers =
        std::strtoull(Ask(leecher, "get cp2pdbs", "CurrentP2pDownloadBytes").c_str(), nullptr, 10);
    EXPECT_EQ(from_peers, task.Total());
    leecher.Send("quit");
    EXPECT_EQ(leecher.Wait(60000), std::optional<int>(0));
    seeder.Send("quit");
    EXPECT_EQ(seeder.Wait(60000), std::optional<int>(0));
    for (const auto& [name, content] : task.files) {
      EXPECT_TRUE(ReadFile(leech_work / ("dl/" + name)) == content) << name << " differs";
    }
  }
}

}  // namespace
}  // namespace kestra::e2e
