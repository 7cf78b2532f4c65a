// DownloadInfo against a real nginx serving tasks laid out by the seed tool:
// torrent and seed fetch with their states and retries, the seed check and
// rotation, registration with the delete list and the resume file.
#include "downloader/storage/download_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "downloader/services/config_service.h"
#include "downloader/services/shell_info.h"
#include "downloader/storage/seed_file.h"
#include "platform/fs.h"
#include "tests/downloader/services/fake_channel.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"
#include "tools/seed/seed_builder.h"

namespace zelt {
namespace {

namespace fs = platform::fs;
using kestra::test::Content;
using kestra::test::NginxServer;
using kestra::test::TempDir;
using kestra::test::WaitUntil;

// The task's torrent name; its seed is served beside it under the same name plus ".seed", and
// TorrentRequests counts this name followed by a space.
constexpr const char* kTaskName = "p1.tq.data";
// Block size given to the seed tool: a.bin, at 3 * 4096 + 100 bytes, comes out as four parts,
// which the fresh-run test checks.
constexpr std::uint32_t kBlock = 4096;

// The file system's side of registration, recorded.
class RecordingRegistrar : public IFileRegistrar {
 public:
  // Keeps every batch it is given, so a test can check how many registrations happened and what
  // they named; the answer is add_result.
  bool AddMultipleFiles(const std::vector<FileEntry>& files) override {
    added.push_back(files);
    return add_result;
  }
  // A later location for the same file replaces the earlier one; tests compare the whole map
  // between two runs.
  void SetHttpBegin(std::uint32_t file_id, std::uint32_t location) override { http_begin[file_id] = location; }
  void RestoreCompleted(std::uint32_t file_id, const RangeSet& parts) override { restored[file_id] = parts; }
  // Plays the disk scan: it adds the ranges preset in intact to whatever completed already holds
  // rather than replacing it. It also counts the call, so tests can tell a scan from a restore.
  void VerifyAll(std::map<std::uint32_t, RangeSet>& completed) override {
    ++verify_calls;
    for (const auto& [id, parts] : intact) {
      parts.ForEach([&](std::uint32_t lo, std::uint32_t hi) { completed[id].InsertRange(lo, hi); });
    }
  }
  // Only counted; a fresh registration is expected to call it exactly once.
  void RecordStartBytes() override { ++start_bytes_calls; }

  // Lets a test make AddMultipleFiles report failure.
  bool add_result = true;
  std::map<std::uint32_t, RangeSet> intact;  // what the scan finds on disk
  std::vector<std::vector<FileEntry>> added;
  std::map<std::uint32_t, std::uint32_t> http_begin;
  std::map<std::uint32_t, RangeSet> restored;
  int verify_calls = 0;
  int start_bytes_calls = 0;
};

// Builds a set of single part ids, such as {0, 2, 3}, to compare with what was restored, scanned
// or written.
RangeSet Parts(std::initializer_list<std::uint32_t> ids) {
  RangeSet set;
  for (std::uint32_t id : ids) set.Insert(id);
  return set;
}

class DownloadInfoTest : public ::testing::Test {
 protected:
  // Output level 0 and the fake channel capture the "[Interactive]" lines, which tests read with
  // TakeLines. a.bin is three blocks plus 100 bytes, so four parts; sub/b.txt is exactly one
  // block.
  void SetUp() override {
    SetOutputLevel(0);
    ShellInfo::Instance().SetChannel(&channel_);
    src_.Write("a.bin", Content(3 * kBlock + 100, 1));
    src_.Write("sub/b.txt", Content(kBlock, 2));
  }
  // Detaches the channel so the singleton keeps no pointer to this fixture's member after the
  // fixture is gone.
  void TearDown() override { ShellInfo::Instance().SetChannel(nullptr); }

  std::string TaskDir() const { return server_root_ / "burrow/task"; }
  std::string Base() const { return nginx_.Url("/burrow/task"); }
  std::string ServerSeed() const { return server_root_.Read(std::string("burrow/task/") + kTaskName + ".seed"); }
  // Joined with a backslash, matching current_dir in Config, which also ends in one; the expected
  // resume path is this folder plus ".Download_Info_Data".
  std::string InfoFolder() const { return download_.path() + "\\" + kInfoFolderName; }
  std::string InfoFile(const char* name) const { return download_.Read(std::string("P2PUpdater_Info/") + name); }
  bool HasInfoFile(const char* name) const { return download_.Exists(std::string("P2PUpdater_Info/") + name); }

  // Builds a real task into the served directory: one CDN at Base with weight 5, one tracker and a
  // server config path. The fresh-run test reads all three back from the configuration.
  void MakeTask(std::vector<std::string> delete_names = {}) {
    kestra::seed::BuildOptions options;
    options.files_dir = src_.path();
    options.block_size = kBlock;
    options.out_dir = TaskDir();
    options.torrent_name = kTaskName;
    options.cdns = {{Base(), 5}};
    options.trackers = {{"127.0.0.1", 7000}};
    options.config_path = "server/config.ini";
    options.delete_names = std::move(delete_names);
    kestra::seed::BuildReport report;
    std::string error;
    ASSERT_TRUE(kestra::seed::Build(options, report, error)) << error;
  }

  // A task whose seed is written as given, unchecked: for seeds the tool refuses to make.
  void MakeRawTask(const SeedDocument& seed) {
    // Size and MD5 are taken from the gzipped bytes, so the torrent announces the seed correctly
    // and fetching it succeeds; any failure then comes only from the seed's contents.
    const std::string gz = GzipBytes(WriteSeedText(seed));
    server_root_.Write(std::string("burrow/task/") + kTaskName + ".seed", gz);
    TorrentInfo torrent;
    torrent.cdnList = {{Base(), 1}};
    torrent.seed.name = std::string(kTaskName) + ".seed";
    torrent.seed.size = static_cast<std::uint32_t>(gz.size());
    torrent.seed.md5 = Md5Of(gz);
    server_root_.Write(std::string("burrow/task/") + kTaskName, WriteTorrent(torrent));
  }

  // An empty url list means the single good server at Base; tests pass several urls to exercise
  // falling back to later servers.
  std::unique_ptr<ConfigService> Config(std::int32_t mode = kModeUpdate, std::vector<std::string> urls = {}) {
    Parameters params;
    params.current_dir = download_.path() + "\\";
    params.http_urls = urls.empty() ? std::vector<std::string>{Base()} : urls;
    params.torrent_path = kTaskName;
    params.mode = mode;
    return std::make_unique<ConfigService>(params);
  }

  struct Run {
    std::unique_ptr<ConfigService> config;
    RecordingRegistrar registrar;
    std::unique_ptr<DownloadInfo> info;
  };
  // The configuration and registrar are kept in the same Run as the DownloadInfo built from them,
  // so all three live and die together. A zero retry pause keeps the retry passes from slowing the
  // tests, and lines produced while building are discarded.
  std::unique_ptr<Run> NewRun(std::int32_t mode = kModeUpdate, std::vector<std::string> urls = {}) {
    auto run = std::make_unique<Run>();
    run->config = Config(mode, std::move(urls));
    run->info = std::make_unique<DownloadInfo>(*run->config, run->registrar);
    run->info->set_retry_pause_ms(0);
    channel_.TakeLines();
    return run;
  }

  // Requests for the torrent in nginx's access log. nginx logs a request
  // after answering it, so the count is awaited up to the expected number.
  int TorrentRequests(int expected) const {
    // Reset on each poll because the whole log is read again every time.
    int count = 0;
    WaitUntil(
        [&] {
          const std::string log = nginx_.AccessLog();
          count = 0;
          const std::string needle = std::string("/burrow/task/") + kTaskName + " ";
          // The needle ends in a space, so the request for the ".seed" file, whose path goes on
          // past the torrent name, is not counted.
          for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++count;
          return count >= expected;
        },
        5000, 20);
    // The last count is returned even if the wait ran out, so a failing check shows the real
    // number.
    return count;
  }

  TempDir server_root_, src_, download_;
  NginxServer nginx_{server_root_.path()};
  test::FakeChannel channel_;
};

TEST_F(DownloadInfoTest, FreshRunFetchesEverythingAndScansThenResumes) {
  MakeTask();
  auto run = NewRun();
  ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
  // The folder is empty, so the seed has to be downloaded and kDownloadSeedFile follows
  // kGetSeedMd5.
  EXPECT_EQ(run->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5, kDownloadSeedFile}));
  EXPECT_EQ(InfoFile(".Seed"), ServerSeed());
  EXPECT_FALSE(HasInfoFile(".Torrent")) << "the torrent is kept only in mode download";
  EXPECT_EQ(run->config->cdn_list(), (std::vector<CdnEntry>{{Base(), 5}}));
  EXPECT_EQ(run->config->tracker_list(), (std::vector<TrackerAddress>{{"127.0.0.1", 7000}}));
  EXPECT_EQ(run->config->server_config_address(), "server/config.ini");
  EXPECT_EQ(run->info->torrent_md5(), Md5Of(server_root_.Read(std::string("burrow/task/") + kTaskName)));
  EXPECT_EQ(run->config->info_file_paths().download_info, InfoFolder() + ".Download_Info_Data");

  // No resume file: every file is created and scanned; the scan's findings are saved.
  run->registrar.intact[1] = Parts({0, 2, 3});
  // Registration is expected to make one AddMultipleFiles call, one scan ending in
  // kAllFileCheckMd5, one HTTP start per file (two) and one RecordStartBytes call.
  ASSERT_TRUE(run->info->RegisterFiles());
  ASSERT_EQ(run->registrar.added.size(), 1u);
  const std::vector<FileEntry>& files = run->registrar.added[0];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.bin");
  EXPECT_EQ(files[0].parts.size(), 4u);
  EXPECT_EQ(files[1].name, "sub/b.txt");
  EXPECT_EQ(run->registrar.verify_calls, 1);
  EXPECT_EQ(run->config->StateHistory().back(), kAllFileCheckMd5);
  EXPECT_EQ(run->registrar.http_begin.size(), 2u);
  EXPECT_EQ(run->registrar.start_bytes_calls, 1);
  const std::string resume = InfoFile(".Download_Info_Data");
  // The resume text uses CRLF lines, one section per file id and part ids joined by '|'. File 2
  // got nothing from the scan, so its list is empty.
  EXPECT_NE(resume.find("[1]\r\nCompletePartId = 0|2|3\r\n"), std::string::npos) << resume;
  EXPECT_NE(resume.find("[2]\r\nCompletePartId = \r\n"), std::string::npos) << resume;
  EXPECT_NE(resume.find("[Global]\r\nAllFileId = 1|2\r\n"), std::string::npos) << resume;

  // A block written later reaches the resume file.
  run->info->OnPartWritten(2, 0);
  // The flush stores the pending part; the check then finds file 2 listing part 0.
  ASSERT_TRUE(run->info->FlushResumeData());
  EXPECT_NE(InfoFile(".Download_Info_Data").find("[2]\r\nCompletePartId = 0\r\n"), std::string::npos);
  // Kept so the second run can be shown to restore the same HTTP start locations from the resume
  // file.
  const auto begins = run->registrar.http_begin;

  // The next run finds the seed valid and restores from the resume file without a scan.
  auto again = NewRun();
  ASSERT_TRUE(again->info->AcquireSeed(InfoFolder()));
  // The stored seed matches the server's, so no download state follows kGetSeedMd5.
  EXPECT_EQ(again->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5}));
  ASSERT_TRUE(again->info->RegisterFiles());
  EXPECT_EQ(again->registrar.verify_calls, 0);
  EXPECT_EQ(again->registrar.restored[1], Parts({0, 2, 3}));
  EXPECT_EQ(again->registrar.restored[2], Parts({0}));
  EXPECT_EQ(again->registrar.http_begin, begins);
  // Restoring adds no state, unlike the scan in the first run.
  EXPECT_EQ(again->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5}));
}

TEST_F(DownloadInfoTest, MissingTorrentEndsInStateSixAfterThreePasses) {
  // No task on the server at all; one more server that refuses connections.
  auto run = NewRun(kModeUpdate, {"http://127.0.0.1:1/none", Base()});
  EXPECT_FALSE(run->info->AcquireSeed(InfoFolder()));
  // Failure is reported as kGetSeedMd5Fail, followed by the "Error=DownloadTorrent" line.
  EXPECT_EQ(run->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5, kGetSeedMd5Fail}));
  EXPECT_EQ(channel_.TakeLines(), (std::vector<std::string>{"[Interactive]P2PState=5", "[Interactive]P2PState=6",
                                                             "[Interactive]Error=DownloadTorrent"}));
  // Only the second server logs requests, so three torrent requests mean three passes over the
  // list.
  EXPECT_EQ(TorrentRequests(3), 3);
  EXPECT_FALSE(HasInfoFile(".Seed"));
}

TEST_F(DownloadInfoTest, LaterServersAndLaterPassesAreTried) {
  MakeTask();
  // The first server refuses connections, the second answers 404 for the
  // torrent, the third serves it.
  const std::string wrong = nginx_.Url("/burrow/elsewhere");
  auto run = NewRun(kModeUpdate, {"http://127.0.0.1:1/x", wrong, Base()});
  // The first two servers fail, yet the seed comes from the third; the access log shows the 404
  // server was really asked.
  ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
  EXPECT_EQ(InfoFile(".Seed"), ServerSeed());
  EXPECT_NE(nginx_.AccessLog().find("/burrow/elsewhere/p1.tq.data"), std::string::npos);

  // A torrent that is not a torrent is passed over like a missing one.
  server_root_.Write("burrow/elsewhere/p1.tq.data", "<Root><Server/></Root>");
  // Only the wrong server, which now serves a file that does not parse as a torrent.
  auto bad = NewRun(kModeUpdate, {wrong});
  EXPECT_FALSE(bad->info->AcquireSeed(InfoFolder()));
  EXPECT_EQ(bad->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5, kGetSeedMd5Fail}));
}

TEST_F(DownloadInfoTest, HostileTorrentServersEndInStateSix) {
  // Each server misbehaves in its own way; none of it may crash, hang or
  // leave anything behind.
  TempDir root;
  // Two extra locations: one redirects to itself, the other answers 500.
  kestra::test::NginxOptions options;
  options.server_config =
      "location = /loop/p1.tq.data { return 302 /loop/p1.tq.data; }\n"
      "location = /error/p1.tq.data { return 500; }\n";
  // The torrent text is checked to parse, so the "big" case differs from a good torrent only by
  // its size: the same text followed by an XML comment of 2u << 20 = 2,097,152 bytes.
  TorrentInfo valid;
  valid.cdnList = {{Base(), 1}};
  valid.seed.name = "t.seed";
  valid.seed.size = 10;
  const std::string text = WriteTorrent(valid);
  ASSERT_TRUE(ParseTorrent(text).has_value());
  root.Write("big/p1.tq.data", text + "<!--" + std::string(2u << 20, 'x') + "-->");
  // Ten bytes given by explicit length, since they contain a NUL.
  root.Write("junk/p1.tq.data", std::string("\x1f\x8b\x08\x00junk\0\xff", 10));
  // XML with a server entry and an Exist element in place of a seed entry.
  root.Write("nofile/p1.tq.data", "<Root><Server><Http url=\"http://127.0.0.1/\"/></Server><Exist/></Root>");
  NginxServer hostile(root.path(), options);
  std::vector<std::string> urls;
  // Nothing is written under /absent, so that server answers 404 for the torrent.
  for (const char* path : {"/loop", "/error", "/big", "/junk", "/nofile", "/absent"}) urls.push_back(hostile.Url(path));
  // Mode download is used because it keeps a fetched torrent; the checks show nothing is kept when
  // every server fails.
  auto run = NewRun(kModeDownload, urls);
  EXPECT_FALSE(run->info->AcquireSeed(InfoFolder()));
  EXPECT_EQ(run->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5, kGetSeedMd5Fail}));
  EXPECT_FALSE(HasInfoFile(".Torrent"));
  EXPECT_FALSE(HasInfoFile(".Seed"));
  EXPECT_TRUE(run->config->cdn_list().empty()) << "nothing of a refused torrent is applied";
}

TEST_F(DownloadInfoTest, TorrentKeptAndReusedOnlyInModeDownload) {
  MakeTask();
  auto first = NewRun(kModeDownload);
  ASSERT_TRUE(first->info->AcquireSeed(InfoFolder()));
  EXPECT_EQ(InfoFile(".Torrent"), server_root_.Read(std::string("burrow/task/") + kTaskName));
  // One request: the torrent was fetched once and stored as .Torrent.
  EXPECT_EQ(TorrentRequests(1), 1);

  // The task disappears from the server: mode download goes on from the local torrent...
  fs::RemoveFile(TaskDir() + "/" + kTaskName);
  auto download = NewRun(kModeDownload);
  // The local torrent is used and the servers are not asked: the count stays at 1.
  EXPECT_TRUE(download->info->AcquireSeed(InfoFolder()));
  EXPECT_EQ(TorrentRequests(1), 1);
  EXPECT_EQ(download->config->cdn_list(), (std::vector<CdnEntry>{{Base(), 5}}));

  // ...mode update always asks the servers.
  auto update = NewRun(kModeUpdate);
  EXPECT_FALSE(update->info->AcquireSeed(InfoFolder()));
  // Mode update ignores the local torrent and makes three passes against the now-missing file: 1 +
  // 3 = 4 requests.
  EXPECT_EQ(TorrentRequests(4), 4);
}

TEST_F(DownloadInfoTest, SeedRotation) {
  struct Case {
    const char* why;
    bool old_seed, resume, old_past;
    bool expect_past_is_old_seed, expect_resume;
  };
  // Columns: a seed on disk, a resume file, an older .Seed_Past; then whether .Seed_Past should
  // become the old seed and whether a resume file should remain.
  const Case cases[] = {
      {"changed seed with a resume file", true, true, false, true, false},
      {"changed seed with a resume file replaces an older past seed", true, true, true, true, false},
      {"changed seed without a resume file", true, false, true, false, false},
      {"no seed but a resume file", false, true, false, false, false},
  };
  MakeTask();
  // .Seed_Past is compared with exactly these bytes plus the 400 appended ones, showing that the
  // old file is moved over unchanged.
  const std::string old_seed = GzipBytes(std::string(5000, 'o'));  // longer than the new one
  ASSERT_GT(old_seed.size(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::RemoveTree(download_.path() + "/P2PUpdater_Info");
    fs::MakeDirectories(download_.path() + "/P2PUpdater_Info");
    if (c.old_seed) download_.Write("P2PUpdater_Info/.Seed", old_seed + std::string(400, 'x'));
    // A minimal resume file with an empty Global section.
    if (c.resume) download_.Write("P2PUpdater_Info/.Download_Info_Data", "[Global]\r\nAllFileId = \r\n");
    if (c.old_past) download_.Write("P2PUpdater_Info/.Seed_Past", "older");
    auto run = NewRun();
    ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
    // In every case the stored seed differs from the server's or is missing, so it is downloaded.
    EXPECT_EQ(run->config->StateHistory(), (std::vector<std::int32_t>{kGetSeedMd5, kDownloadSeedFile}));
    EXPECT_EQ(InfoFile(".Seed"), ServerSeed());
    // expect_resume is false in all four cases: a changed or missing seed leaves no resume file.
    EXPECT_EQ(HasInfoFile(".Download_Info_Data"), c.expect_resume);
    // Only a changed seed with a resume file rotates; otherwise an older .Seed_Past stays as it
    // was, or none exists.
    if (c.expect_past_is_old_seed) {
      EXPECT_EQ(InfoFile(".Seed_Past"), old_seed + std::string(400, 'x'));
    } else if (c.old_past) {
      EXPECT_EQ(InfoFile(".Seed_Past"), "older");
    } else {
      EXPECT_FALSE(HasInfoFile(".Seed_Past"));
    }
  }
}

TEST_F(DownloadInfoTest, SeedThatCannotBeFetchedEndsInStateNine) {
  struct Case {
    const char* why;
    std::string server_seed;  // empty: missing
  };
  MakeTask();
  const std::string good = ServerSeed();
  std::string corrupt = good;
  // Flipping one middle byte keeps the announced length, so only the MD5 check can catch it.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 1);
  const Case cases[] = {
      {"missing", ""},
      {"different bytes", corrupt},
      {"longer than announced", good + "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::RemoveTree(download_.path() + "/P2PUpdater_Info");
    const std::string seed_path = TaskDir() + "/" + kTaskName + ".seed";
    fs::RemoveFile(seed_path);
    // An empty server_seed means the removed file is not written back, so the server answers 404.
    if (!c.server_seed.empty()) fs::WriteWholeFile(seed_path, c.server_seed);
    auto run = NewRun();
    EXPECT_FALSE(run->info->AcquireSeed(InfoFolder()));
    // kDownloadSeedFileFail follows kDownloadSeedFile, and the last line sent names the seed
    // download.
    EXPECT_EQ(run->config->StateHistory(),
              (std::vector<std::int32_t>{kGetSeedMd5, kDownloadSeedFile, kDownloadSeedFileFail}));
    const std::vector<std::string> lines = channel_.TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[Interactive]Error=DownloadSeed");
  }
}

TEST_F(DownloadInfoTest, UnsafeOrBrokenSeedIsUnreadableAndTouchesNothing) {
  TempDir outside;
  outside.Write("sentinel", "keep me");
  download_.Write("inside.txt", "keep me too");
  const std::string sentinel = outside / "sentinel";
  FileEntry plain;
  plain.id = 1;
  plain.name = "inside.txt";
  plain.size = 4;
  // One part covering all four bytes, with no MD5.
  plain.parts = {{0, 0, 4, {}}};
  struct Case {
    const char* why;
    std::string file_name;            // empty: the plain file
    std::vector<std::string> deletes;
    std::vector<PartEntry> parts;     // empty: the plain file's parts
  };
  // One ".." plus the last two components of sentinel: for "/tmp/abc/sentinel" this gives
  // "../abc/sentinel", and the delete case prefixes another "../".
  const std::string up = "../" + sentinel.substr(sentinel.find_last_of('/', sentinel.rfind('/') - 1) + 1);
  const Case cases[] = {
      {"absolute file name", sentinel, {}, {}},
      {"file name with a drive letter", "C:\\sentinel", {}, {}},
      {"file name leaving through ..", "../../../../../../../../.." + sentinel, {}, {}},
      {"delete list: absolute", "", {"inside.txt", sentinel}, {}},
      {"delete list: ..", "", {"inside.txt", "../" + up}, {}},
      {"delete list: drive letter", "", {"inside.txt", "c:/x"}, {}},
      {"parts with a gap", "", {"inside.txt"}, {{0, 0, 2, {}}, {1, 3, 1, {}}}},
      {"parts past the end", "", {"inside.txt"}, {{0, 0, 2, {}}, {1, 2, 3, {}}}},
      {"a part of length 0", "", {"inside.txt"}, {{0, 0, 4, {}}, {1, 4, 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SeedDocument seed;
    FileEntry file = plain;
    if (!c.file_name.empty()) file.name = c.file_name;
    if (!c.parts.empty()) file.parts = c.parts;
    seed.files = {file};
    seed.delete_list = c.deletes;
    MakeRawTask(seed);
    fs::RemoveTree(download_.path() + "/P2PUpdater_Info");
    auto run = NewRun();
    // The raw seed's size and MD5 match the torrent, so AcquireSeed succeeds; it is rejected at
    // RegisterFiles, before any file is added or deleted.
    ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
    channel_.TakeLines();
    EXPECT_FALSE(run->info->RegisterFiles());
    EXPECT_EQ(channel_.TakeLines(), (std::vector<std::string>{"[Interactive]Error=ReadSeed"}));
    // Nothing reached the registrar, no resume file was written, and both files outside and inside
    // keep their contents.
    EXPECT_TRUE(run->registrar.added.empty());
    EXPECT_FALSE(HasInfoFile(".Download_Info_Data"));
    EXPECT_EQ(outside.Read("sentinel"), "keep me");
    EXPECT_EQ(download_.Read("inside.txt"), "keep me too");
  }
}

TEST_F(DownloadInfoTest, DeleteListRemovesFilesInsideTheDownloadDirectoryOnly) {
  download_.Write("old/x.dll", "old");
  download_.Write("gone.txt", "old");
  download_.Write("stays.txt", "new");
  fs::MakeDirectories(download_.path() + "/a-directory");
  // The list also names a file that never existed and a directory; registration still succeeds,
  // and the directory stays.
  MakeTask({"old/x.dll", "gone.txt", "never-there.txt", "a-directory"});
  auto run = NewRun();
  ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
  ASSERT_TRUE(run->info->RegisterFiles());
  EXPECT_FALSE(download_.Exists("old/x.dll"));
  EXPECT_FALSE(download_.Exists("gone.txt"));
  EXPECT_EQ(download_.Read("stays.txt"), "new");
  EXPECT_TRUE(fs::IsDirectory(download_.path() + "/a-directory"));
}

TEST_F(DownloadInfoTest, ResumeFileRules) {
  MakeTask();
  struct Case {
    const char* why;
    std::string resume;
    bool scan;                                   // a full scan follows
    std::map<std::uint32_t, RangeSet> restored;  // otherwise restored as
  };
  // Each resume text is written after AcquireSeed has run, so it is the one RegisterFiles reads.
  const Case cases[] = {
      {"a line without =", "[Global]\r\nAllFileId = 1\r\nabc\r\n", true, {}},
      {"a bad part id", "[Global]\r\nAllFileId = 1\r\n[1]\r\nCompletePartId = x1\r\n", true, {}},
      {"no Global", "[1]\r\nCompletePartId = 1\r\n", true, {}},
      {"unknown files and parts are dropped",
       "[Global]\r\nAllFileId = 1|77\r\n[1]\r\nCompletePartId = 00|3|4|9\r\nHttpBeginLocation = 7\r\n"
       "[77]\r\nCompletePartId = 1\r\n",
       false,
       {{1, Parts({0, 3})}, {2, RangeSet()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto run = NewRun();
    ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
    // Written after AcquireSeed because the first iteration has no seed on disk, and, as
    // SeedRotation shows, a missing seed removes an existing resume file.
    download_.Write("P2PUpdater_Info/.Download_Info_Data", c.resume);
    ASSERT_TRUE(run->info->RegisterFiles());
    EXPECT_EQ(run->registrar.verify_calls, c.scan ? 1 : 0);
    const std::vector<std::int32_t> history = run->config->StateHistory();
    EXPECT_EQ(std::count(history.begin(), history.end(), kAllFileCheckMd5), c.scan ? 1 : 0);
    if (!c.scan) {
      EXPECT_EQ(run->registrar.restored, c.restored);
      // HttpBeginLocation = 7 from file 1's section reaches the registrar.
      EXPECT_EQ(run->registrar.http_begin[1], 7u);
    }
    // Whatever was read, what is saved next names only the seed's files.
    ASSERT_TRUE(run->info->SaveResumeData());
    const std::string saved = InfoFile(".Download_Info_Data");
    EXPECT_NE(saved.find("AllFileId = 1|2\r\n"), std::string::npos) << saved;
  }
}

TEST_F(DownloadInfoTest, SaveReplacesTheResumeFileWholeOrNotAtAll) {
  MakeTask();
  auto run = NewRun();
  ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
  ASSERT_TRUE(run->info->RegisterFiles());
  run->info->OnPartWritten(1, 1);
  ASSERT_TRUE(run->info->FlushResumeData());
  const std::string before = InfoFile(".Download_Info_Data");
  EXPECT_NE(before.find("CompletePartId = 1\r\n"), std::string::npos);
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(HasInfoFile(".Download_Info_Data.tmp"));

  // The temporary name cannot be written: the save fails and the resume file
  // is left exactly as it was.
  fs::MakeDirectories(download_.path() + "/P2PUpdater_Info/.Download_Info_Data.tmp");
  // Part 2 of file 1 is recorded while the temporary name is blocked; both flush and save then
  // fail.
  run->info->OnPartWritten(1, 2);
  EXPECT_FALSE(run->info->FlushResumeData());
  EXPECT_FALSE(run->info->SaveResumeData());
  EXPECT_EQ(InfoFile(".Download_Info_Data"), before);
  fs::RemoveTree(download_.path() + "/P2PUpdater_Info/.Download_Info_Data.tmp");
  // The part is not forgotten: the next save carries it.
  run->info->OnPartWritten(2, 0);
  // File 1 now lists 1|2: part 2, recorded while saving failed, is still pending and goes out with
  // this save.
  ASSERT_TRUE(run->info->FlushResumeData());
  EXPECT_NE(InfoFile(".Download_Info_Data").find("CompletePartId = 1|2\r\n"), std::string::npos);
}

TEST_F(DownloadInfoTest, ManyBlocksFromSeveralThreadsAllReachTheResumeFile) {
  MakeTask();
  {
    auto run = NewRun();
    ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
    ASSERT_TRUE(run->info->RegisterFiles());
    // Part ids beyond the seed's are kept as recorded; the writers race the saver.
    std::vector<std::thread> writers;
    // Thread t writes to file 1 + t % 2 the ids t * 500 to t * 500 + 499: threads 0 and 2 give
    // file 1 ids 0 to 499 and 1000 to 1499, threads 1 and 3 give file 2 ids 500 to 999 and 1500 to
    // 1999.
    for (std::uint32_t t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (std::uint32_t i = 0; i < 500; ++i) run->info->OnPartWritten(1 + t % 2, t * 500 + i);
      });
    }
    for (std::thread& w : writers) w.join();
    // No flush: the end of DownloadInfo saves what is pending.
  }
  // Read after the run's scope has ended and its DownloadInfo has been destroyed, without any
  // explicit flush.
  ResumeData data;
  ASSERT_TRUE(ReadResumeText(InfoFile(".Download_Info_Data"), data));
  RangeSet odd, even;
  odd.InsertRange(0, 499);
  odd.InsertRange(1000, 1499);
  even.InsertRange(500, 999);
  even.InsertRange(1500, 1999);
  // "odd" holds file 1's ranges and "even" file 2's; every one of the 2000 ids must be present.
  EXPECT_EQ(data.completed_parts[1], odd);
  EXPECT_EQ(data.completed_parts[2], even);
}

TEST_F(DownloadInfoTest, RepairCleanupRemovesTheInformationFolder) {
  MakeTask();
  auto run = NewRun(kModeDownload);
  ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
  ASSERT_TRUE(run->info->RegisterFiles());
  download_.Write("P2PUpdater_Info/.Seed_Past", "old");
  download_.Write("game.dat", "data");
  // After a mode-download run, all four information files exist, plus an added .Seed_Past.
  for (const char* name : {".Torrent", ".Seed", ".Seed_Past", ".Download_Info_Data"}) {
    ASSERT_TRUE(HasInfoFile(name)) << name;
  }
  auto repair = NewRun(kModeRepair);
  // Cleanup is done by a separate repair-mode run, before any AcquireSeed of its own.
  repair->info->CleanupForRepair(InfoFolder());
  EXPECT_FALSE(fs::Exists(download_.path() + "/P2PUpdater_Info"));
  // Only the information folder goes; downloaded files outside it stay.
  EXPECT_EQ(download_.Read("game.dat"), "data");
}

TEST_F(DownloadInfoTest, DeletedInformationStaysDeleted) {
  MakeTask();
  auto run = NewRun();
  ASSERT_TRUE(run->info->AcquireSeed(InfoFolder()));
  ASSERT_TRUE(run->info->RegisterFiles());
  run->info->OnPartWritten(1, 0);
  // At the end of a completed download: a block completion that is still
  // being saved must not bring the folder back.
  run->info->DeleteInfoFiles();
  run->info->OnPartWritten(1, 1);
  // After the folder is deleted, a later part makes the flush fail rather than recreate the
  // folder.
  EXPECT_FALSE(run->info->FlushResumeData());
  EXPECT_FALSE(fs::Exists(download_.path() + "/P2PUpdater_Info"));
}

}  // namespace
}  // namespace zelt
