// The downloader core's files under faults: killed at many points of a
// download, a download folder that fills up, links placed inside the
// download folder, and seed names that one file system takes for one file.
// The core is the real program, the task is made by kestra-seed and served
// by nginx on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "downloader/net/http_downloader.h"
#include "downloader/storage/seed_file.h"
#include "downloader/storage/torrent.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/real_core.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_dir.h"
#include "updater/downloader_control/download_flow.h"
#include "updater/downloader_control/downloader_status.h"
#include "updater/downloader_control/reply_parser.h"

using namespace kestra::test;  // NOLINT: the shared fixtures of the core

namespace kestra::e2e {
namespace {

namespace fs = platform::fs;
using test::TempDir;

constexpr int kHttpThreads = 2;

std::vector<std::string> CoreArgs(const std::string& dir, const std::string& http_url) {
  return {"-Dir", dir, "-HttpUrl", http_url, "-Torrent", "task.torrent", "-HttpThread",
          std::to_string(kHttpThreads), "-LocalIp", "127.0.0.1"};
}

void ExpectFiles(const TaskFiles& task, const std::string& dir) {
  for (const auto& [name, content] : task.files) {
    const std::string got = ReadFile(dir + "/" + name);
    EXPECT_EQ(got.size(), content.size()) << name;
    EXPECT_TRUE(got == content) << name << " differs";
  }
}

std::uint64_t TaskBytesServed(const LoggedNginx& server, const TaskFiles& task) {
  std::uint64_t sum = 0;
  for (const auto& [name, content] : task.files) sum += server.BytesUnder("/task/" + name);
  return sum;
}

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (auto entries = fs::ListDirectory(dir)) {
    for (const fs::DirEntry& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Rewrites the seed that kestra-seed published under web_root/task (and the
// torrent's record of it), so that a test can give it names kestra-seed
// would never write.
::testing::AssertionResult RewriteSeed(const std::string& web_root,
                                       const std::function<void(zelt::SeedDocument&)>& change) {
  const std::string torrent_path = web_root + "/task/task.torrent";
  std::optional<zelt::TorrentInfo> torrent = zelt::ParseTorrent(ReadFile(torrent_path));
  if (!torrent) return ::testing::AssertionFailure() << "no torrent at " << torrent_path;
  const std::string seed_path = web_root + "/task/" + torrent->seed.name;
  std::optional<std::string> text = zelt::InflateSeed(ReadFile(seed_path));
  if (!text) return ::testing::AssertionFailure() << "no seed at " << seed_path;
  std::optional<zelt::SeedDocument> seed = zelt::ParseSeedText(*text);
  if (!seed) return ::testing::AssertionFailure() << "seed unreadable";
  change(*seed);
  const std::string bytes = zelt::GzipBytes(zelt::WriteSeedText(*seed));
  torrent->seed.size = static_cast<std::uint32_t>(bytes.size());
  torrent->seed.md5 = zelt::Md5Of(bytes);
  if (!fs::WriteWholeFile(seed_path, bytes) || !fs::WriteWholeFile(torrent_path, zelt::WriteTorrent(*torrent))) {
    return ::testing::AssertionFailure() << "cannot write the seed or the torrent";
  }
  return ::testing::AssertionSuccess();
}

// The seed of a schedule: KESTRA_FAULT_SEED replays one, otherwise a fresh one.
unsigned ScheduleSeed() {
  if (const char* text = std::getenv("KESTRA_FAULT_SEED")) {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// The core is killed with SIGKILL at 32 points drawn from a seeded schedule
// (from its first requests through registration to the download), started
// again each time, and finally left to finish: the
// files are byte-identical, and the bytes fetched more than once are bounded
// by what each killed run had in flight.
TEST(CoreFileFaults, KilledAtThirtyTwoPointsEndsByteIdentical) {
  constexpr std::uint32_t kBlock = 65536;
  constexpr int kKills = 32;
  const unsigned seed = ScheduleSeed();
  std::printf("kill schedule seed %u (KESTRA_FAULT_SEED=%u replays it)\n", seed, seed);
  RecordProperty("kill_schedule_seed", std::to_string(seed));
  std::mt19937 random(seed);

  TempDir work, www;
  const TaskFiles task = MakeFiles({{"one.pak", 20 * 1024 * 1024 + 7}, {"two.pak", 12 * 1024 * 1024}}, 31);
  // Slow enough that the kills spread over the whole download.
  LoggedNginx server(www.path(), "limit_rate 256k;");
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), kBlock, {server.Url("/task")}, why)) << why;
  const std::string dir = work / "dl";

  // One point in four is counted from the core's connection (fetching the
  // torrent and the seed, registering, scanning); the others from the start
  // of the download.
  std::uniform_int_distribution<int> phase(0, 3);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  std::string schedule;
  int killed_while_downloading = 0;
  for (int k = 0; k < kKills; ++k) {
    const bool from_connection = phase(random) == 0;
    const int delay = delay_ms(random);
    schedule += (from_connection ? "c" : "d") + std::to_string(delay) + " ";
    Core core(work.path());
    ASSERT_TRUE(core.Start(CoreArgs(dir, server.Url("/task")))) << "kill " << k;
    auto reached = [&](int state) {
      core.Pump();
      const std::vector<int> states = core.States();
      return std::find(states.begin(), states.end(), state) != states.end();
    };
    if (!from_connection) WaitUntil([&] { return reached(14) || reached(15); }, 30000);
    WaitUntil([&] {
      core.Pump();
      return false;
    }, delay);
    core.Pump();
    const std::vector<int> states = core.States();
    if (!states.empty() && states.back() == 14) ++killed_while_downloading;
    core.KillHard();
    ASSERT_EQ(core.Wait(30000), std::optional<int>(128 + 9)) << "kill " << k;
  }
  std::printf("kill points (c: ms after the connection, d: ms after the download began): %s\n",
              schedule.c_str());
  const std::uint64_t served_while_killing = TaskBytesServed(server, task);

  Core core(work.path());
  ASSERT_TRUE(core.Start(CoreArgs(dir, server.Url("/task"))));
  ASSERT_TRUE(core.WaitLine("P2PState=15"));
  core.Send("quit");
  EXPECT_EQ(core.Wait(60000), std::optional<int>(0));
  ExpectFiles(task, dir);

  // A killed run loses at most the blocks it had asked for and not yet
  // written: per HTTP thread one request of at most kMaxBlocksPerRequest blocks.
  const std::uint64_t served = TaskBytesServed(server, task);
  const std::uint64_t in_flight_per_kill = std::uint64_t{kHttpThreads} * zelt::kMaxBlocksPerRequest * kBlock;
  std::printf("served %llu bytes for %llu (%llu while killing), %d kills in state 14\n",
              static_cast<unsigned long long>(served), static_cast<unsigned long long>(task.Total()),
              static_cast<unsigned long long>(served_while_killing), killed_while_downloading);
  EXPECT_GE(served, task.Total());
  EXPECT_LE(served - task.Total(), kKills * in_flight_per_kill) << "seed " << seed;
  EXPECT_GE(killed_while_downloading, kKills / 2) << "the schedule missed the download; seed " << seed;
}

// A tmpfs mounted for the test, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::MakeDirectories(dir);
    auto pid = platform::process::Start({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir});
    mounted_ = pid && platform::process::Wait(*pid, 30000) == std::optional<int>(0);
  }
  ~SmallDisk() {
    if (!mounted_) return;
    if (auto pid = platform::process::Start({"umount", dir_})) platform::process::Wait(*pid, 30000);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The download folder fills up: the core says so with the system's disk-full
// code: "WriteFile" with the bytes it still misses when a block cannot be
// written, "SetFileSize" when a file grown with zeros (Fsys 0) does not fit.
// The updater, reading those lines with the free space of the download
// folder, takes a failed block write for the disk-full class with its text.
TEST(CoreFileFaults, FullDownloadFolderIsReportedAsDiskFull) {
  struct Case {
    const char* fsys;
    const char* error;
  };
  for (const Case& c : {Case{"1", "WriteFile"}, Case{"2", "WriteFile"}, Case{"0", "SetFileSize"}}) {
    SCOPED_TRACE(std::string("Fsys ") + c.fsys);
    TempDir work, www;
    const std::string dir = work / "dl";
    SmallDisk disk(dir, "2m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root)";

    const TaskFiles task = MakeFiles({{"big.pak", 6 * 1024 * 1024}}, 7);
    LoggedNginx server(www.path());
    std::string why;
    ASSERT_TRUE(PublishTask(task, www.path(), 65536, {server.Url("/task")}, why)) << why;

    Core core(work.path());
    std::vector<std::string> args = CoreArgs(dir, server.Url("/task"));
    args.insert(args.end(), {"-Fsys", c.fsys});
    ASSERT_TRUE(core.Start(args));
    ASSERT_TRUE(core.WaitLine(std::string("Error=") + c.error, 0, 120000));
    EXPECT_EQ(core.Last("ErrorCode"), std::optional<std::string>("112"));
    if (std::string(c.error) == "WriteFile") {
      const std::optional<std::string> incomplete = core.Last("IncompleteByte");
      ASSERT_TRUE(incomplete);
      EXPECT_GT(std::strtoull(incomplete->c_str(), nullptr, 10), 0u);
      // Only what the core sent: no "stat" was asked for.
      dlctl::ReplyMap replies;
      for (const std::string& line : core.lines()) dlctl::ParseReplyLine(line, replies);
      dlctl::DownloaderStatus status;
      bool ask_file_name = true;
      dlctl::InterpretReplies(replies, status, ask_file_name, dir,
                              [](const std::string& d) { return fs::FreeSpace(d); });
      EXPECT_EQ(status.error_class, dlctl::kDiskFull);
      const char* text = dlctl::ErrorText(status.error_class);
      EXPECT_STREQ(text == nullptr ? "" : text, "硬盘空间不够，请清理硬盘。");
    }
    core.Send("quit");
    EXPECT_EQ(core.Wait(60000), std::optional<int>(0));
  }
}

// The updater's download flow over the real core into a download folder
// that fills up: the flow ends with a disk-full outcome (not a plain failure
// that the session would call the network's), after it showed the disk-full
// text, and nothing tells the session that the package arrived.
TEST(CoreFileFaults, FlowIntoAFullDownloadFolderEndsAsDiskFull) {
  ::setenv("KESTRA_LOCAL_IP", "127.0.0.1", 1);
  TempDir work, www;
  const std::string dir = work / "dl";
  SmallDisk disk(dir, "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root)";
  const TaskFiles task = MakeFiles({{"patch1.0.6.tq", 6 * 1024 * 1024}}, 9);
  LoggedNginx server(www.path());
  std::string why;
  ASSERT_TRUE(PublishTask(task, www.path(), 65536, {server.Url("/task")}, why)) << why;

  struct Sink : dlctl::DownloadProgressSink {
    void SendProgress(int, const std::string& text) override { texts.push_back(text); }
    void PostTotal(std::uint64_t) override {}
    std::vector<std::string> texts;
  } sink;
  int remaining = 1;
  dlctl::DownloadSession session;
  session.run_mode = [] { return 0; };
  session.with_remaining_downloads = [&](const std::function<void(int&)>& fn) { fn(remaining); };
  session.set_expansion_result = [](bool) {};
  session.post_to_main_window = [](unsigned) { return true; };
  dlctl::DownloaderControl control;
  dlctl::DownloadFlowOptions options;
  options.poll_interval_ms = 200;
  dlctl::DownloadFlow flow(
      control, session, sink,
      [](std::string& path) {
        path = CoreProgram();
        return true;
      },
      {}, options);
  EXPECT_EQ(flow.Run(server.Url("/task/task.torrent"), dir + "/"), 0);

  const dlctl::DownloadOutcome& outcome = flow.outcome();
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.error_class, dlctl::kDiskFull);
  EXPECT_EQ(outcome.error_code, dlctl::kDiskFullErrorCode);
  EXPECT_TRUE(outcome.disk_full());
  EXPECT_EQ(remaining, 1);
  ASSERT_FALSE(sink.texts.empty());
  EXPECT_EQ(sink.texts.back(), "硬盘空间不够，请清理硬盘。");
}

// Links placed inside the download folder: the core refuses the task with
// "OpenFile" naming the path, and nothing outside the folder is written,
// made or deleted.
TEST(CoreFileFaults, LinksInTheDownloadFolderAreRefusedNeverFollowed) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::string link, link_target;  // link below the download folder -> below the outside folder
    std::string delete_name;         // added to the seed's delete list
    std::string refused;             // the last part of the ErrorFile
  };
  const Case cases[] = {
      {"a file below a linked folder", {{"out/x.bin", 300000}}, "out", "", "", "x.bin"},
      {"a file that is itself a link", {{"x.bin", 300000}}, "x.bin", "victim.bin", "", "x.bin"},
      {"a name to delete through a linked folder", {{"y.bin", 1000}}, "out", "", "out/victim.bin",
       "victim.bin"},
      {"the information folder as a link", {{"y.bin", 1000}}, "P2PUpdater_Info", "", "", "P2PUpdater_Info"},
  };
  const std::string kVictim = "outside, not to be touched";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work, www, outside;
    outside.Write("victim.bin", kVictim);
    const TaskFiles task = MakeFiles(c.files, 5);
    LoggedNginx server(www.path());
    std::string why;
    ASSERT_TRUE(PublishTask(task, www.path(), 65536, {server.Url("/task")}, why)) << why;
    if (!c.delete_name.empty()) {
      ASSERT_TRUE(RewriteSeed(www.path(), [&](zelt::SeedDocument& seed) {
        seed.delete_list.push_back(c.delete_name);
      }));
    }
    const std::string dir = work / "dl";
    ASSERT_TRUE(fs::MakeDirectories(dir));
    const std::string link = dir + "/" + c.link;
    ASSERT_TRUE(fs::MakeLink(c.link_target.empty() ? outside.path() : outside / c.link_target, link));

    Core core(work.path());
    ASSERT_TRUE(core.Start(CoreArgs(dir, server.Url("/task"))));
    ASSERT_TRUE(core.WaitLine("Error=OpenFile", 0, 60000));
    const std::optional<std::string> file = core.Last("ErrorFile");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find(c.refused), std::string::npos) << *file;
    core.Send("quit");
    EXPECT_TRUE(core.Wait(60000).has_value());

    EXPECT_TRUE(fs::IsLink(link));
    EXPECT_EQ(outside.Read("victim.bin"), kVictim);
    EXPECT_EQ(Names(outside.path()), std::vector<std::string>{"victim.bin"});
    EXPECT_EQ(TaskBytesServed(server, task), 0u);
    fs::RemoveFile(link);
  }
}

// Seed entries that one file system takes for one file, or that reach into
// the information folder, make the seed unreadable ("ReadSeed") before any
// file is made or fetched.
TEST(CoreFileFaults, CollidingSeedNamesAreRefusedAsReadSeed) {
  struct Case {
    std::string first, second;  // the second renames the task's second file
  };
  const Case cases[] = {
      {"d/e.bin", "d\\e.bin"},
      {"d/e.bin", "d//e.bin"},
      {"e.bin", "./e.bin"},
      {"D/E.bin", "d/e.BIN"},
      {"a.bin", "P2PUpdater_Info/.Download_Info_Data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " with " + c.second);
    TempDir work, www;
    const TaskFiles task = MakeFiles({{"one.bin", 200000}, {"two.bin", 100000}}, 9);
    LoggedNginx server(www.path());
    std::string why;
    ASSERT_TRUE(PublishTask(task, www.path(), 65536, {server.Url("/task")}, why)) << why;
    ASSERT_TRUE(RewriteSeed(www.path(), [&](zelt::SeedDocument& seed) {
      ASSERT_EQ(seed.files.size(), 2u);
      seed.files[0].name = c.first;
      seed.files[1].name = c.second;
    }));
    const std::string dir = work / "dl";
    Core core(work.path());
    ASSERT_TRUE(core.Start(CoreArgs(dir, server.Url("/task"))));
    ASSERT_TRUE(core.WaitLine("Error=ReadSeed", 0, 60000));
    core.Send("quit");
    EXPECT_TRUE(core.Wait(60000).has_value());
    // Only the information folder was made.
    EXPECT_EQ(Names(dir), std::vector<std::string>{"P2PUpdater_Info"});
    EXPECT_EQ(TaskBytesServed(server, task), 0u);
  }
}

}  // namespace
}  // namespace kestra::e2e
