// Whole updates with the updater program and its real downloader core: a
// real nginx on loopback serves the patch list, the packages and their tasks
// (published by kestra-release from installation trees written here) and the
// pack installers (tasks by kestra-seed); the script frontend plays the
// player and writes what the player saw; a stand-in "vd.exe" records that the
// client was started. The one run that needs a download held open uses the
// build that carries the stand-in core (standin_core.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/charset.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "shared/signing/crypto.h"
#include "tests/support/nginx_server.h"
#include "tests/support/program_run.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/tracker_child.h"
#include "tests/support/wait_until.h"

namespace {

using kestra::test::Content;
using kestra::test::NginxServer;
using kestra::test::ProgramRun;
using kestra::test::RunProgram;
using kestra::test::TempDir;
using kestra::test::WaitUntil;
namespace fs = platform::fs;
namespace process = platform::process;

using Tree = std::map<std::string, std::string>;  // relative path -> content

constexpr char kListPath[] = "/tqm/btpatch_list6.txt";

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::vector<int> Bar(const std::vector<std::string>& lines, int control) {
  std::vector<int> values;
  const std::string key = "\"event\":\"progress\",\"control\":" + std::to_string(control) + ",\"value\":";
  for (const auto& l : lines) {
    std::size_t at = l.find(key);
    if (at != std::string::npos) values.push_back(std::stoi(l.substr(at + key.size())));
  }
  return values;
}

std::string Box(const char* caption, const char* text) {
  return std::string("\"event\":\"messagebox\",\"caption\":\"") + caption + "\",\"text\":\"" + text + "\"";
}

// Body bytes nginx sent for the path (its default log: "GET PATH HTTP/1.1"
// STATUS BYTES ...).
std::uint64_t BytesServed(const std::string& access_log, const std::string& path) {
  std::uint64_t total = 0;
  std::istringstream in(access_log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("\"GET " + path + " ");
    if (at == std::string::npos) continue;
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    int status = 0;
    std::uint64_t bytes = 0;
    if (rest >> status >> bytes) total += bytes;
  }
  return total;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The processes running a program written out under dir (the cores an
// updater started from its temporary directory).
std::vector<process::Pid> ProgramsUnder(const std::string& dir) {
  std::vector<process::Pid> pids;
  for (const process::ProcessInfo& p : process::ListProcesses())
    if (p.exe_path.rfind(dir + "/", 0) == 0) pids.push_back(p.pid);
  return pids;
}

// Waits (bounded) for a file that a started program writes.
bool WaitForFile(const std::string& path, int max_ms = 15000) {
  return WaitUntil([&] { return fs::Exists(path); }, max_ms, 20);
}

// One update server (nginx over www/) and one installation (inst/).
class UpdateE2E : public ::testing::Test {
 protected:
  // Whatever lies under /burrow/slow/ comes at a trickle (per connection);
  // under /burrow/shared/ at the pace of a CDN on patch day, which players
  // who have the package beat.
  UpdateE2E() : nginx_(Www(), SlowFolders()) {}

  static kestra::test::NginxOptions SlowFolders() {
    kestra::test::NginxOptions options;
    options.server_config =
        "location /burrow/slow/ { limit_rate 16k; } location /burrow/shared/ { limit_rate 128k; }";
    return options;
  }

  std::string Www() {
    root_.Write("www/index.txt", "");
    return root_ / "www";
  }
  std::string Url(const std::string& path) const { return nginx_.Url(path); }
  std::string inst() const { return root_ / "inst"; }

  // update.ini of every tree: the list and notice addresses of this server.
  std::string Ini(const char* version, const std::string& extra = "") const {
    return std::string("[Setting]\r\nVersion=") + version + "\r\nUpdateURL=" + update_url_ + "\r\n" +
           update_url2_ + "InfoURL=" + Url("/notice.txt") + "\r\n" + extra;
  }

  // The game at each version; the micro patch 3 of 1.0.6 on top.
  Tree Version104() const {
    return {{"update.ini", Ini("1.0.4") + ini_sections_},
            {"bin/game.dat", Content(64 * 1024, 1)},
            {"res/a.txt", "a104"},
            {"res/old.txt", "old"}};
  }
  Tree Version105() const {
    Tree t = Version104();
    t["update.ini"] = Ini("1.0.5") + ini_sections_;
    t["bin/game.dat"].replace(1000, 16, Content(16, 2));
    t["res/a.txt"] = "a105";
    t["res/b.txt"] = "b105";
    return t;
  }
  Tree Version106() const {
    Tree t = Version105();
    t["update.ini"] = Ini("1.0.6") + ini_sections_;
    t["bin/game.dat"].replace(30000, 32, Content(32, 3));
    t["res/a.txt"] = "a106";
    t.erase("res/old.txt");
    return t;
  }
  Tree Version106Micro3() const {
    Tree t = Version106();
    t["update.ini"] = Ini("1.0.6", "SubVersion=3\r\n") + ini_sections_;
    t["bin/game.dat"].replace(50000, 8, Content(8, 4));
    t["res/a.txt"] = "a106-micro3";
    return t;
  }

  void WriteTree(const std::string& relative, const Tree& tree) {
    for (const auto& [path, content] : tree) root_.Write(relative + "/" + path, content);
  }

  // Files of tree in the installation, and none of the others named.
  void ExpectInstalled(const Tree& tree, const std::vector<std::string>& absent = {}) {
    for (const auto& [path, content] : tree) {
      std::string on_disk = root_.Read("inst/" + path);
      EXPECT_TRUE(on_disk == content) << path << " differs (" << on_disk.size() << " bytes)";
    }
    for (const auto& path : absent) EXPECT_FALSE(root_.Exists("inst/" + path)) << path;
  }

  // Publishes a version on the server: with the real core, kestra-release
  // (package, task under burrow/, list line); for the stand-in, which needs
  // no task, the package alone from kestra-pack.
  void Package(const Tree& old_tree, const Tree& new_tree, const char* version, int micro = 0) {
    static int serial = 0;
    const std::string old_dir = "trees/" + std::to_string(++serial);
    const std::string new_dir = "trees/" + std::to_string(++serial);
    WriteTree(old_dir, old_tree);
    WriteTree(new_dir, new_tree);
    if (real_core_) {
      std::vector<std::string> argv = {std::string(KESTRA_BIN_DIR) + "/kestra-release", "publish", "--www",
                                       root_ / ("www" + site_), "--old", root_ / old_dir, "--new", root_ / new_dir,
                                       "--version", version, "--url", Url(site_), "--list",
                                       folder_ + "/btpatch_list6.txt"};
      if (micro != 0) argv.insert(argv.end(), {"--micro", std::to_string(micro)});
      for (const std::string& tracker : trackers_) argv.insert(argv.end(), {"--tracker", tracker});
      if (!block_size_.empty()) argv.insert(argv.end(), {"--block-size", block_size_});
      argv.insert(argv.end(), publish_options_.begin(), publish_options_.end());
      const ProgramRun run = RunProgram(argv, "");
      ASSERT_EQ(run.exit_code, std::optional<int>(0)) << "kestra-release publish " << version << "\n" << run.output;
      return;
    }
    std::string out = root_ / (std::string("www/tqm/patch") + version + ".tq");
    std::vector<std::string> argv = {std::string(KESTRA_BIN_DIR) + "/kestra-pack", "make", "--old",
                                     root_ / old_dir, "--new", root_ / new_dir, "--version", version};
    if (micro != 0) {
      argv.insert(argv.end(), {"--micro", std::to_string(micro)});
      out += "." + std::to_string(micro);
    }
    argv.insert(argv.end(), {"-o", out});
    fs::MakeDirectories(root_ / "www/tqm");
    const ProgramRun run = RunProgram(argv, "");
    ASSERT_EQ(run.exit_code, std::optional<int>(0)) << "kestra-pack make " << version << "\n" << run.output;
  }

  void PublishAll() {
    Package(Version104(), Version105(), "1.0.5");
    Package(Version105(), Version106(), "1.0.6");
    Package(Version106(), Version106Micro3(), "1.0.6", 3);
  }

  std::string PatchUrl(const char* version) const {
    return Url("/" + folder_ + "/patch" + version + ".tq");
  }

  // The usual list: task base, control line, versions oldest first.
  void WriteList(const std::string& control, const std::vector<std::string>& versions,
                 const std::string& extra_lines = "") {
    std::string list = "#bturl " + Url("") + "\r\n" + control + "\r\n1.0.3 " + PatchUrl("1.0.3") + "\r\n";
    for (const auto& v : versions) list += v + " " + PatchUrl(v.c_str()) + "\r\n";
    root_.Write("www/" + folder_ + "/btpatch_list6.txt", list + extra_lines);
  }

  void Install(const Tree& tree, const std::string& dir = "inst") {
    WriteTree(dir, tree);
    root_.Write(dir + "/vd.exe", "#!/bin/sh\necho \"$PWD $#\" >> client-started.txt\n");
    fs::SetExecutable(root_ / (dir + "/vd.exe"));
  }

  // Starts the updater as the launcher would, from the folder home (where
  // its transcript t.jsonl, answers.txt and clicks.txt lie): the script
  // frontend plays the player. Its temporary directory, where the core is
  // written out, is home/tmp, away from other updaters on the machine.
  std::optional<process::Pid> StartUpdater(const std::string& home, const std::vector<std::string>& args,
                                           const std::string& hold = "") {
    fs::MakeDirectories(home + "/tmp");
    std::string command = "cd '" + home + "' && TMPDIR='" + home + "/tmp' " +
                          "KESTRA_UI=script KESTRA_UI_TRANSCRIPT=t.jsonl " +
                          "KESTRA_UI_ANSWERS=answers.txt KESTRA_UI_CLICKS=clicks.txt KESTRA_LOCAL_IP=127.0.0.1 " +
                          "KESTRA_CLIENTLOG_URL=http://127.0.0.1:9/ClientLog/main.py " +
                          "KESTRA_STANDIN_LOG='" + (root_ / "standin.log") + "' " +
                          "KESTRA_STANDIN_HOLD='" + hold + "' '" +
                          (real_core_ ? std::string(KESTRA_BIN_DIR) + "/kestra"
                                      : std::string(KESTRA_TEST_BIN_DIR) + "/kestra_with_standin_core") +
                          "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    return process::Start({"/bin/sh", "-c", command}, {});
  }

  // Runs the updater in the installation as the launcher would; the
  // transcript comes back as GBK lines.
  std::vector<std::string> RunUpdater(const std::vector<std::string>& args, const std::string& answers = "",
                                      const std::string& clicks = "", const std::string& hold = "") {
    root_.Write("answers.txt", answers);
    root_.Write("clicks.txt", clicks);
    fs::RemoveFile(root_ / "t.jsonl");
    auto pid = StartUpdater(root_.path(), args, hold);
    EXPECT_TRUE(pid.has_value());
    if (pid) {
      EXPECT_EQ(process::Wait(*pid, 600000).value_or(-1), 0);
    }
    return TranscriptOf(root_.path());
  }

  // The transcript of the updater started from home, as GBK lines.
  static std::vector<std::string> TranscriptOf(const std::string& home) {
    std::vector<std::string> lines = ReadLines(home + "/t.jsonl");
    for (auto& l : lines) l = platform::charset::Utf8ToGbk(l);
    return lines;
  }

  std::vector<std::string> StandinLog() const { return ReadLines(root_ / "standin.log"); }
  std::vector<std::string> StandinLines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : StandinLog())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Packages that arrived in the download directory.
  std::vector<std::string> Downloaded(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (fs::IsRegularFile(inst() + "/download/" + n)) out.push_back(n);
    return out;
  }
  bool ClientStarted() { return WaitForFile(inst() + "/client-started.txt"); }
  std::string ClientRecord() const { return root_.Read("inst/client-started.txt"); }

  TempDir root_;
  NginxServer nginx_;
  std::string update_url_ = nginx_.Url(kListPath);
  std::string update_url2_;
  std::string ini_sections_;
  // The trackers the published tasks name, and their block size (empty:
  // kestra-release's).
  std::vector<std::string> trackers_;
  std::string block_size_;
  // The real updater program with the real core; false: the build that
  // carries the stand-in (for runs that need a download held open).
  bool real_core_ = true;
  std::string folder_ = "tqm";  // where the list and the packages lie
  std::string site_;            // the path the publishing root is served at ("" or "/PATH")
  std::vector<std::string> publish_options_;  // more options of kestra-release publish
};

TEST_F(UpdateE2E, TwoPatchesAndMicroPatchThenTheNextRunRestores) {
  PublishAll();
  WriteList("##1 0 x", {"1.0.5", "1.0.6"});
  Install(Version104());

  std::vector<std::string> t = RunUpdater({"0", inst(), "3"});
  const std::vector<std::string> packages = {"patch1.0.5.tq", "patch1.0.6.tq", "patch1.0.6.tq.3"};
  EXPECT_EQ(Downloaded(packages), packages);
  EXPECT_TRUE(Has(t, R"({"event":"progress","control":1000,"value":100})"));
  EXPECT_EQ(Bar(t, 1001), (std::vector<int>{33, 66, 100, 0}));
  // The size of each package reached the dialog, however fast it arrived
  // (that of the last one may come only after the install step has begun).
  int sizes_shown = 0;
  for (const auto& l : t)
    if (l.find(R"("control":1003,"text":")") != std::string::npos && l.find(" byte\"") != std::string::npos &&
        l.find(R"("text":"0 byte")") == std::string::npos)
      ++sizes_shown;
  EXPECT_GE(sizes_shown, 2);
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version106Micro3(), {"res/old.txt"});
  EXPECT_TRUE(root_.Exists("inst/kestra-backup/checkinfo.lst")) << "no backup of the micro patch";
  ASSERT_TRUE(ClientStarted());
  EXPECT_EQ(ClientRecord(), inst() + " 0\n");
  EXPECT_FALSE(Has(t, "\"caption\":\"Vandor更新失败\""));

  // The next run, without a micro patch, rolls the micro patch back.
  fs::RemoveFile(inst() + "/client-started.txt");
  t = RunUpdater({"0", inst(), "0"});
  EXPECT_FALSE(Has(t, "开始下载"));
  EXPECT_TRUE(Has(t, "\"text\":\"正在恢复备份文件...\""));
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version106(), {"res/old.txt"});
  EXPECT_TRUE(ClientStarted());
}

// A game that keeps its files in a folder named "data", as many do: a micro
// patch of one file and its restore leave every one of them in place.
TEST_F(UpdateE2E, GameDataFolderSurvivesAMicroPatchAndItsRestore) {
  Tree game = Version106();
  game["bin/game.cfg"] = "detail=high\n";
  game["data/maps/m0.map"] = Content(40 * 1024, 5);
  game["data/maps/m1.map"] = Content(20 * 1024, 6);
  game["data/textures.pak"] = Content(100 * 1024, 7);
  game["data/bin/game.cfg"] = "the game's own file, where a copy of bin/game.cfg once went\n";
  game["temp/cache.bin"] = Content(1024, 8);
  Tree micro = game;
  micro["update.ini"] = Ini("1.0.6", "SubVersion=3\r\n") + ini_sections_;
  micro["bin/game.cfg"] = "detail=ultra\n";
  Package(Version105(), game, "1.0.6");  // a micro patch belongs to a published version
  Package(game, micro, "1.0.6", 3);
  WriteList("##1 0 x", {"1.0.6"});
  Install(game);

  std::vector<std::string> t = RunUpdater({"0", inst(), "3"});
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(micro);
  ASSERT_TRUE(ClientStarted());

  fs::RemoveFile(inst() + "/client-started.txt");
  t = RunUpdater({"0", inst(), "0"});
  EXPECT_TRUE(Has(t, "\"text\":\"正在恢复备份文件...\""));
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(game);
  EXPECT_FALSE(root_.Exists("inst/kestra-backup"));
  EXPECT_FALSE(root_.Exists("inst/kestra-restore"));
  EXPECT_TRUE(ClientStarted());
}

TEST_F(UpdateE2E, FirstListAddressRefusedSecondAnswers) {
  update_url_ = "http://127.0.0.1:1/tqm/btpatch_list6.txt";
  update_url2_ = "UpdateURL2=" + Url(kListPath) + "\r\n";
  Package(Version104(), Version105(), "1.0.5");
  WriteList("##1 0 x", {"1.0.5"});
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_FALSE(Has(t, "\"caption\":\"Vandor更新失败\""));
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version105());
  EXPECT_TRUE(ClientStarted());
}

TEST_F(UpdateE2E, NoListAddressAnswers) {
  update_url_ = "http://127.0.0.1:1/tqm/btpatch_list6.txt";
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  // All four addresses fall back to the default or are refused: error 11.
  EXPECT_TRUE(Has(t, "\"caption\":\"Vandor更新失败\",\"text\":\"获取更新列表失败，"));
  EXPECT_TRUE(Has(t, "编号：11"));
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
  ExpectInstalled(Version104());
}

TEST_F(UpdateE2E, NothingNewer) {
  struct Case {
    std::vector<std::string> args;
    bool success;
  };
  Package(Version104(), Version105(), "1.0.5");
  for (const Case& c : {Case{{"0", inst()}, false}, Case{{"0", inst(), "0"}, true}}) {
    SCOPED_TRACE(c.args.size());
    WriteList("##1 0 x", {"1.0.5"});
    Install(Version105());
    fs::RemoveFile(inst() + "/client-started.txt");
    std::vector<std::string> t = RunUpdater(c.args);
    EXPECT_EQ(Has(t, Box("kestra", "没有补丁需要更新")), !c.success);
    EXPECT_EQ(Has(t, Box("恭喜", "更新成功!")), c.success);
    EXPECT_FALSE(Has(t, "开始下载"));
    ExpectInstalled(Version105());
    if (c.success) {
      EXPECT_TRUE(ClientStarted());
    } else {
      EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
    }
  }
}

TEST_F(UpdateE2E, UrlWithoutFileNameAfterTheEarlierPatches) {
  Package(Version104(), Version105(), "1.0.5");
  WriteList("##1 0 x", {"1.0.5"}, "1.0.6 " + Url("/tqm/") + "\r\n");
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_TRUE(root_.Exists("inst/download/patch1.0.5.tq"));
  EXPECT_TRUE(Has(t, "\"text\":\"开始下载 patch1.0.5.tq\""));
  EXPECT_TRUE(Has(t, Box("kestra", "url错误")));
  ExpectInstalled(Version104());
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, MissingPackageOnTheServer) {
  Package(Version104(), Version105(), "1.0.5");
  WriteList("##1 0 x", {"1.0.5", "1.0.6"});
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_EQ(Downloaded({"patch1.0.5.tq", "patch1.0.6.tq"}), std::vector<std::string>{"patch1.0.5.tq"});
  EXPECT_TRUE(Has(t, "\"caption\":\"Vandor更新失败\",\"text\":\"下载patch1.0.6.tq失败"));
  EXPECT_TRUE(Has(t, "编号：12"));
  ExpectInstalled(Version104());
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, DownloadDirectoryCannotBeCreated) {
  Package(Version104(), Version105(), "1.0.5");
  WriteList("##1 0 x", {"1.0.5"});
  Install(Version104());
  root_.Write("inst/download", "a file where the folder belongs");
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_TRUE(Has(t, "\"caption\":\"Vandor更新失败\",\"text\":\"下载patch1.0.5.tq失败"));
  EXPECT_TRUE(Has(t, "编号：12"));
  ExpectInstalled(Version104());
  EXPECT_EQ(root_.Read("inst/download"), "a file where the folder belongs");
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, CancelDuringTheSecondOfThreeDownloads) {
  real_core_ = false;
  PublishAll();
  WriteList("##1 0 x", {"1.0.5", "1.0.6"}, "1.0.7 " + PatchUrl("1.0.7") + "\r\n");
  Install(Version104());
  // The second download stays at 50 % until the core is told to quit; the
  // player cancels well after it began.
  const std::string held = Url("/burrow//tqm/patch1.0.6.tq.data");
  std::vector<std::string> t = RunUpdater({"0", inst()}, "Yes\n", "12000 1008\n", held);
  EXPECT_EQ(StandinLines("start"), (std::vector<std::string>{"start " + Url("/burrow//tqm/patch1.0.5.tq.data"),
                                                             "start " + held}));
  // The first core was told to quit after its download. The held one is
  // told so by the close; the updater ends right after, so the line can be
  // lost with the connection, and the core then ends as its parent is gone.
  // Either way no core outlives the updater.
  WaitUntil([&] { return StandinLines("end").size() >= 2; }, 15000, 20);
  const std::vector<std::string> ends = StandinLines("end");
  ASSERT_EQ(ends.size(), 2u) << "a core outlived the updater";
  EXPECT_EQ(ends[0], "end after quit");
  EXPECT_TRUE(Has(t, Box("取消确认", "是否真的希望取消？\\n") + ",\"buttons\":\"YesNo\",\"icon\":\"none\",\"answer\":\"Yes\""));
  EXPECT_FALSE(Has(t, "\"caption\":\"Vandor更新失败\""));
  EXPECT_FALSE(Has(t, "更新成功!"));
  ExpectInstalled(Version104());
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, CancelDuringTheSecondOfThreeDownloadsWithTheRealCore) {
  // The second package is large and its task's data trickles: the player's
  // cancel, well after the start, finds it still downloading.
  folder_ = "slow";
  update_url_ = Url("/slow/btpatch_list6.txt");
  Tree next = Version106();
  next["res/big.bin"] = Content(3u << 20, 9);
  Package(Version104(), Version105(), "1.0.5");
  Package(Version105(), next, "1.0.6");
  WriteList("##1 0 x", {"1.0.5", "1.0.6"}, "1.0.7 " + PatchUrl("1.0.7") + "\r\n");
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()}, "Yes\n", "12000 1008\n");
  EXPECT_TRUE(Has(t, "\"text\":\"开始下载 patch1.0.6.tq\""));
  EXPECT_FALSE(Has(t, "开始下载 patch1.0.7.tq"));
  // The core lays the second package out at its full size when it starts;
  // it never became the package.
  EXPECT_NE(root_.Read("inst/download/patch1.0.6.tq"), root_.Read("www/slow/patch1.0.6.tq"));
  EXPECT_TRUE(Has(t, Box("取消确认", "是否真的希望取消？\\n") + ",\"buttons\":\"YesNo\",\"icon\":\"none\",\"answer\":\"Yes\""));
  EXPECT_FALSE(Has(t, "\"caption\":\"Vandor更新失败\""));
  EXPECT_FALSE(Has(t, "下载数据完毕"));
  EXPECT_FALSE(Has(t, "更新成功!"));
  ExpectInstalled(Version104());
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, PackageFailingHalfWayIsUndone) {
  Package(Version104(), Version105(), "1.0.5");
  Tree next = Version106();
  next["zz/new.txt"] = "new in 1.0.6";
  Package(Version105(), next, "1.0.6");
  WriteList("##1 0 x", {"1.0.5", "1.0.6"});
  Install(Version104());
  // Where 1.0.6 adds its last file the installation has a folder: the
  // package fails after it has written its other files.
  root_.Write("inst/zz/new.txt/keep", "");
  std::vector<std::string> t = RunUpdater({"0", inst()}, "Cancel\nCancel\nNo\n");
  EXPECT_TRUE(Has(t, "编号：23"));
  EXPECT_TRUE(Has(t, Box("提示", "更新过程发生错误，是否启动客户端修复工具进行修复？")));
  EXPECT_TRUE(Has(t, R"({"event":"text","control":1004,"text":"关闭中..."})"));
  EXPECT_FALSE(Has(t, "更新成功!"));
  // 1.0.5 stays; everything 1.0.6 had written is put back.
  ExpectInstalled(Version105());
  EXPECT_FALSE(root_.Exists("inst/download/rollback/update.ini"));
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, FailedRestoreCancelled) {
  Package(Version104(), Version105(), "1.0.5");
  WriteList("##1 0 x", {"1.0.5"});
  // SubVersion says a micro patch is applied, but there is no backup.
  Tree installed = Version105();
  installed["update.ini"] = Ini("1.0.5", "SubVersion=3\r\n");
  Install(installed);
  std::vector<std::string> t = RunUpdater({"0", inst(), "0"}, "Cancel\n");
  EXPECT_TRUE(Has(t, Box("错误", "恢复备份文件失败,请您先关闭正在运行的客户端，再重试。")));
  EXPECT_TRUE(Has(t, "\"caption\":\"Vandor更新失败\",\"text\":\"恢复备份文件失败\\n\\n编号：21"));
  EXPECT_TRUE(Has(t, R"({"event":"end","result":0})"));
  EXPECT_FALSE(Has(t, "更新成功!"));
  ExpectInstalled(installed);
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

TEST_F(UpdateE2E, SharingDuringTheCountdown) {
  PublishAll();
  WriteList("##1 60 x", {"1.0.5", "1.0.6"});
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  // The core was started on the first package's task beside the package.
  EXPECT_NE(nginx_.AccessLog().find("GET /tqm/patch1.0.5.tq.data "), std::string::npos)
      << nginx_.AccessLog();
  std::vector<int> bar = Bar(t, 1001);
  ASSERT_EQ(bar.size(), 3u + 60u);
  EXPECT_EQ(bar[3], 1);
  EXPECT_EQ(bar.back(), 100);
  EXPECT_TRUE(Has(t, R"({"event":"timer","id":1,"period_ms":1000})"));
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version106());
  EXPECT_TRUE(ClientStarted());
}

// A player who has updated keeps offering the package through the countdown:
// his core goes on serving after its completion, a second player who updates
// meanwhile from the same server and tracker gets blocks from him, and the
// CDN, at its patch-day pace, serves that player less than the package. The
// close at the end of the countdown ends the first player's core.
TEST_F(UpdateE2E, CountdownServesThePackageToThePlayersWhoUpdateMeanwhile) {
  kestra::test::TrackerChild tracker(KESTRA_BIN_DIR);
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  trackers_ = {tracker.Address()};
  // Small blocks: the CDN threads take runs of ten blocks each at once,
  // and the peer gets what they leave.
  block_size_ = "65536";
  folder_ = "shared";
  const std::string first_list = "/shared/btpatch_list6.txt";
  const std::string second_list = "/shared/btpatch_list6_next.txt";
  update_url_ = Url(first_list);
  Tree next = Version105();
  next["res/big.bin"] = Content(6u << 20, 31);
  Package(Version104(), next, "1.0.5");
  const std::string package = root_.Read("www/shared/patch1.0.5.tq");
  ASSERT_GT(package.size(), 6u << 20);
  // Where the cores fetch the package's blocks.
  const std::string data_path = "/burrow/shared/patch1.0.5.tq";

  // The first player shares the first patch for 120 s; the second player's
  // list names the same patch without a countdown.
  WriteList("##1 120 x", {"1.0.5"});
  std::string list = root_.Read("www" + first_list);
  list.replace(list.find("##1 120 x"), 9, "##1 0 x");
  root_.Write("www" + second_list, list);
  Install(Version104(), "inst");
  update_url_ = Url(second_list);
  Install(Version104(), "inst2");

  const std::string first_home = root_ / "first";
  root_.Write("first/answers.txt", "");
  root_.Write("first/clicks.txt", "");
  std::optional<process::Pid> first = StartUpdater(first_home, {"0", inst()});
  ASSERT_TRUE(first.has_value());
  // The countdown runs, and the sharing core has logged in (after the
  // download's core, which logged out when told to quit).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Has(TranscriptOf(first_home), R"({"event":"timer","id":1,"period_ms":1000})") &&
               Count(tracker.Output(), "recv Login ") >= 2;
      },
      240000, 100))
      << tracker.Output() << "\n" << root_.Read("first/t.jsonl") << "\n"
      << platform::charset::GbkToUtf8(root_.Read("inst/Log/kestra.log"));
  std::vector<process::Pid> sharing = ProgramsUnder(first_home + "/tmp");
  ASSERT_EQ(sharing.size(), 1u) << "the sharing core is not running";
  // The first player fetched the package once; the sharing core found it
  // complete and fetched nothing.
  const std::uint64_t served_first = BytesServed(nginx_.AccessLog(), data_path);
  EXPECT_EQ(served_first, package.size());

  std::vector<std::string> t = RunUpdater({"0", root_ / "inst2"});
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  EXPECT_TRUE(root_.Read("inst2/res/big.bin") == next["res/big.bin"]) << "the second player's update";
  EXPECT_TRUE(WaitForFile(root_ / "inst2/client-started.txt"));
  // Completion did not quit the sharing core: the countdown still runs.
  ASSERT_FALSE(Has(TranscriptOf(first_home), "更新成功!"))
      << "the second update outlasted the countdown; nothing can be said about the sharing";
  EXPECT_TRUE(process::IsAlive(sharing[0]));
  // Most of the package came from the first player.
  const std::uint64_t served_second =
      BytesServed(nginx_.AccessLog(), data_path) - served_first;
  EXPECT_LT(served_second, package.size()) << "the CDN served the whole package again";

  // The countdown ends: the success message, the close, the client; the
  // close quits the sharing core.
  ASSERT_EQ(process::Wait(*first, 300000), std::optional<int>(0));
  const std::vector<std::string> first_t = TranscriptOf(first_home);
  const std::vector<int> bar = Bar(first_t, 1001);
  // 100 from the patch, 0 at completion, then one step a second.
  ASSERT_EQ(bar.size(), 2u + 120u) << root_.Read("first/t.jsonl");
  EXPECT_EQ(bar.back(), 100);
  EXPECT_TRUE(Has(first_t, Box("恭喜", "更新成功!")));
  EXPECT_TRUE(ClientStarted());
  EXPECT_TRUE(WaitUntil([&] { return ProgramsUnder(first_home + "/tmp").empty(); }, 15000, 50))
      << "the sharing core outlived the countdown";
}

TEST_F(UpdateE2E, PackInstallers) {
  struct Case {
    const char* name;
    const char* type_code;
    std::string section;   // update.ini section of the pack
    std::string script;    // the installer
    bool success;
    const char* marker;    // file the installer leaves in the install root
  };
  const std::vector<Case> cases = {
      {"expansion installs", "2", "[HdExp]\r\nExpCheckFile=hd.pak\r\nExpCheckName=新资料片\r\nExpUrl=",
       "#!/bin/sh\necho installed > hd.pak\nexit 0\n", true, "hd.pak"},
      {"expansion installer fails", "2", "[HdExp]\r\nExpCheckFile=hd.pak\r\nExpUrl=",
       "#!/bin/sh\necho tried > tried.txt\nexit 1\n", false, "tried.txt"},
      {"sd resource pack", "ffffffff", "[SdRes]\r\nExpUrl=", "#!/bin/sh\necho sd > sd-res.txt\n", true,
       "sd-res.txt"},
      {"hd resource pack", "fffffffe", "[HdRes]\r\nExpUrl=", "#!/bin/sh\necho hd > hd-res.txt\n", true,
       "hd-res.txt"},
  };

  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "setup" + std::to_string(++serial) + ".sh";
    const std::string installer = "/exp/" + name;
    // The installer and its task where the updater looks for it, published
    // as the studio does.
    root_.Write("installers/" + name, c.script);
    const ProgramRun pack = RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-release", "pack", "--www",
                                        root_ / "www", "--installer", root_ / ("installers/" + name), "--url",
                                        Url(installer), "--block-size", "65536", "--quiet"},
                                       "");
    ASSERT_EQ(pack.exit_code, std::optional<int>(0)) << pack.output;
    root_.Write(std::string("www") + kListPath, "##1 0 x\r\n");
    ini_sections_ = c.section + Url(installer) + "\r\n";
    fs::RemoveTree(inst());
    fs::RemoveFile(root_ / "standin.log");
    Install(Version104());
    std::vector<std::string> t = RunUpdater({c.type_code, inst()});
    EXPECT_TRUE(fs::IsRegularFile(inst() + "/download/" + name));
    EXPECT_TRUE(WaitForFile(inst() + "/" + c.marker)) << "the installer did not run in the install root";
    EXPECT_EQ(Has(t, Box("恭喜", "更新成功!")), c.success);
    EXPECT_EQ(Has(t, Box("提示", "资料片更新发生错误")), !c.success);
    if (c.success) {
      EXPECT_TRUE(ClientStarted());
    } else {
      EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
    }
  }
  // The expansion is installed now: the next run finds nothing to fetch.
  ini_sections_ = cases[0].section + Url("/exp/setup1.sh") + "\r\n";
  fs::RemoveTree(inst());
  Install(Version104());
  root_.Write("inst/hd.pak", "installed");
  std::vector<std::string> t = RunUpdater({"2", inst()});
  EXPECT_TRUE(Has(t, Box("提示", "没有发现需要更新的资料片")));
}

// Signed releases: the studio's key pair made by kestra-release keygen, the
// public half in the install root, every publication signed.
class SignedUpdateE2E : public UpdateE2E {
 protected:
  void SetUp() override {
    for (const char* name : {"studio", "stranger"}) {
      const ProgramRun run = RunProgram(
          {std::string(KESTRA_BIN_DIR) + "/kestra-release", "keygen", "--out", root_ / name}, "");
      ASSERT_EQ(run.exit_code, std::optional<int>(0)) << run.output;
    }
  }

  // Each case has its own folder on the server (list and packages).
  void UseFolder(const std::string& folder) {
    folder_ = folder;
    update_url_ = Url("/" + folder + "/btpatch_list6.txt");
    publish_options_ = {"--key", root_ / "studio.key"};
  }
  void PublishTwo() {
    publish_options_.insert(publish_options_.end(), {"--sharing", "0", "--countdown", "0"});
    Package(Version104(), Version105(), "1.0.5");
    publish_options_.resize(2);
    Package(Version105(), Version106(), "1.0.6");
  }
  void InstallWithKey(const Tree& tree, const char* key = "studio.pub") {
    fs::RemoveTree(inst());
    Install(tree);
    root_.Write("inst/release.pub", root_.Read(key));
  }
  std::string ListFile() const { return "www" + site_ + "/" + folder_ + "/btpatch_list6.txt"; }

  // Copies every file of one folder into another, replacing.
  void CopyFiles(const std::string& from, const std::string& to) {
    auto entries = fs::ListDirectory(root_ / from);
    ASSERT_TRUE(entries.has_value()) << from;
    for (const auto& e : *entries)
      if (!e.is_directory) root_.Write(to + "/" + e.name, root_.Read(from + "/" + e.name));
  }

  // A task for other bytes under the name of version's package, laid over
  // the genuine task and signed with the studio's key (a genuine signature
  // played back); its data is fetched from cdn.
  void ForgeTask(const char* version, const std::string& bytes, const std::string& cdn) {
    const std::string name = std::string("patch") + version + ".tq";
    root_.Write("forged-files/" + folder_ + "/" + name, bytes);
    std::vector<std::string> seed = {std::string(KESTRA_BIN_DIR) + "/kestra-seed", "make", "--files",
                                     root_ / ("forged-files/" + folder_), "--block-size", "65536", "--out",
                                     root_ / ("forged-task/" + folder_), "--torrent", name + ".data", "--cdn", cdn};
    for (const std::string& tracker : trackers_) seed.insert(seed.end(), {"--tracker", tracker});
    const ProgramRun made = RunProgram(seed, "");
    ASSERT_EQ(made.exit_code, std::optional<int>(0)) << made.output;
    for (const std::string& file : {name + ".data", name + ".data.seed"})
      root_.Write("www/burrow/" + folder_ + "/" + file, root_.Read("forged-task/" + folder_ + "/" + file));
    const ProgramRun sign =
        RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-release", "sign", "--www", root_ / "www", "--file",
                    "burrow/" + folder_ + "/" + name + ".data", "--key", root_ / "studio.key"},
                   "");
    ASSERT_EQ(sign.exit_code, std::optional<int>(0)) << sign.output;
  }

  std::string Refused(int number, const std::string& text) const {
    return "\"caption\":\"Vandor更新失败\",\"text\":\"" + text + "\\n\\n编号：" + std::to_string(number);
  }
};

TEST_F(SignedUpdateE2E, SignedUpdateIsInstalledAndItsTimeRemembered) {
  UseFolder("good");
  PublishTwo();
  InstallWithKey(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_FALSE(Has(t, "\"caption\":\"Vandor更新失败\"")) << "refused";
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version106(), {"res/old.txt"});
  EXPECT_TRUE(ClientStarted());
  const std::string manifest = root_.Read(ListFile() + ".sig");
  const std::size_t at = manifest.find("published ") + 10;
  EXPECT_EQ(root_.Read("inst/release.accepted"), manifest.substr(at, manifest.find('\n', at) - at) + "\n");
  EXPECT_FALSE(root_.Exists("inst/release.accepted.new"));
}

// A signed server still serves installations without a key, as before.
TEST_F(SignedUpdateE2E, InstallationWithoutKeyTakesTheSignedServerAsItComes) {
  UseFolder("nokey");
  PublishTwo();
  fs::RemoveTree(inst());
  Install(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version106(), {"res/old.txt"});
  EXPECT_FALSE(root_.Exists("inst/release.accepted"));
}

TEST_F(SignedUpdateE2E, RefusedListsLeaveTheInstallationUntouched) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // after a good signed publication
    const char* key;                // the installation's release.pub
    const char* text;
    const char* micro = nullptr;    // the micro patch the launcher asks for
  };
  const std::vector<Case> cases = {
      {"no manifest", [&] { fs::RemoveFile(root_ / (ListFile() + ".sig")); }, "studio.pub",
       "更新列表没有签名，更新未进行"},
      {"signed by another key", [] {}, "stranger.pub", "更新列表的签名无效，更新未进行"},
      {"tampered signature byte",
       [&] {
         std::string sig = root_.Read(ListFile() + ".sig");
         char& digit = sig[sig.size() - 10];
         digit = digit == '0' ? '1' : '0';
         root_.Write(ListFile() + ".sig", sig);
       },
       "studio.pub", "更新列表的签名无效，更新未进行"},
      {"forged list line",
       [&] { root_.Write(ListFile(), root_.Read(ListFile()) + "1.0.7 " + Url("/evil/patch1.0.7.tq") + "\r\n"); },
       "studio.pub", "更新列表与其签名不符，更新未进行"},
      {"manifest of another list",
       [&] {
         const std::string other = "www/" + folder_ + "/other/btpatch_list6.txt";
         root_.Write(other, root_.Read(ListFile()));
         root_.Write(other + ".sig", root_.Read(ListFile() + ".sig"));
         update_url_ = Url("/" + folder_ + "/other/btpatch_list6.txt");
       },
       "studio.pub", "更新列表的签名属于另一个列表，更新未进行"},
      {"expired",
       [&] {
         publish_options_ = {"--key", root_ / "studio.key", "--valid-days", "0"};
         Package(Version106(), Version106Micro3(), "1.0.6", 3);
       },
       "studio.pub", "更新列表的签名已过期，更新未进行"},
      {"key file unreadable", [&] {}, nullptr, "无法读取发布公钥release.pub，更新未进行"},
      {"nine keys", [&] {}, "nine.pub", "发布公钥release.pub中的公钥超过8个，更新未进行"},
      {"manifest of 100 MB",
       [&] {
         fs::File sig;
         ASSERT_TRUE(sig.Open(root_ / (ListFile() + ".sig"), fs::Access::Write, fs::Disposition::CreateAlways));
         ASSERT_TRUE(sig.SetLength(100ll << 20));
       },
       "studio.pub", "更新列表的签名文件过大，更新未进行"},
      {"micro patch the manifest does not name", [] {}, "studio.pub", "更新包未经签名，更新未进行", "5"},
  };
  // Nine keys, one more than a key file may hold, the studio's first.
  std::string nine = root_.Read("studio.pub");
  for (int i = 0; i < 8; ++i) nine += kestra::signing::PrivateKey::Generate()->Public().Pem();
  root_.Write("nine.pub", nine);
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFolder("refused" + std::to_string(++serial));
    PublishTwo();
    c.prepare();
    if (c.key != nullptr) {
      InstallWithKey(Version104(), c.key);
    } else {
      InstallWithKey(Version104());
      root_.Write("inst/release.pub", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    }
    std::vector<std::string> args = {"0", inst()};
    if (c.micro != nullptr) args.push_back(c.micro);
    std::vector<std::string> t = RunUpdater(args);
    EXPECT_TRUE(Has(t, Refused(31, c.text))) << c.text;
    EXPECT_FALSE(Has(t, "开始下载"));
    EXPECT_FALSE(Has(t, "更新成功!"));
    ExpectInstalled(Version104());
    EXPECT_FALSE(root_.Exists("inst/download/patch1.0.5.tq"));
    EXPECT_FALSE(root_.Exists("inst/release.accepted"));
    EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
  }
}

TEST_F(SignedUpdateE2E, AnOlderSignedListIsNotTakenAfterANewerOne) {
  UseFolder("replay");
  publish_options_.insert(publish_options_.end(), {"--sharing", "0", "--countdown", "0"});
  Package(Version104(), Version105(), "1.0.5");
  const std::string old_list = root_.Read(ListFile());
  const std::string old_sig = root_.Read(ListFile() + ".sig");
  publish_options_.resize(2);
  Package(Version105(), Version106(), "1.0.6");
  InstallWithKey(Version105());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  ASSERT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  const std::string accepted = root_.Read("inst/release.accepted");

  // The older list and its genuine manifest, played back to an installation
  // that (as after a restore) is at 1.0.4 again.
  root_.Write(ListFile(), old_list);
  root_.Write(ListFile() + ".sig", old_sig);
  fs::RemoveTree(inst());
  Install(Version104());
  root_.Write("inst/release.pub", root_.Read("studio.pub"));
  root_.Write("inst/release.accepted", accepted);
  t = RunUpdater({"0", inst()});
  EXPECT_TRUE(Has(t, Refused(31, "更新列表比本机已接受的列表旧，更新未进行")));
  EXPECT_FALSE(Has(t, "开始下载"));
  ExpectInstalled(Version104());
  EXPECT_EQ(root_.Read("inst/release.accepted"), accepted);
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

// A root served below a path (here "/rel"): the manifests name the paths
// the updater and the core ask for, so an installation holding the key
// takes the list, the tasks and the packages.
TEST_F(SignedUpdateE2E, ARootServedBelowAPathIsTakenWithTheKey) {
  site_ = "/rel";
  fs::MakeDirectories(root_ / "www/rel");
  UseFolder("tqm");
  update_url_ = Url("/rel/tqm/btpatch_list6.txt");
  PublishTwo();
  InstallWithKey(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_FALSE(Has(t, "\"caption\":\"Vandor更新失败\"")) << "refused";
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version106(), {"res/old.txt"});
  EXPECT_TRUE(root_.Exists("inst/release.accepted"));
}

// An expired list is refused; the same list refreshed by kestra-release
// refresh (nothing rebuilt) is taken.
TEST_F(SignedUpdateE2E, ARefreshedListIsTakenAfterItsExpiry) {
  UseFolder("refresh");
  publish_options_ = {"--key", root_ / "studio.key", "--valid-days", "0", "--sharing", "0", "--countdown", "0"};
  Package(Version104(), Version105(), "1.0.5");
  InstallWithKey(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  ASSERT_TRUE(Has(t, Refused(31, "更新列表的签名已过期，更新未进行")));
  const std::string package = root_.Read("www/refresh/patch1.0.5.tq");

  const ProgramRun refresh =
      RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-release", "refresh", "--www", root_ / "www", "--list",
                  "refresh/btpatch_list6.txt", "--key", root_ / "studio.key", "--valid-days", "1"},
                 "");
  ASSERT_EQ(refresh.exit_code, std::optional<int>(0)) << refresh.output;
  EXPECT_EQ(root_.Read("www/refresh/patch1.0.5.tq"), package);
  InstallWithKey(Version104());
  t = RunUpdater({"0", inst()});
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
  ExpectInstalled(Version105());
}

// A hostile server hands out another package under the right name, with a
// task that matches it: the core, given the installation's key, refuses the
// task that the studio did not sign, so not a byte of the package is fetched.
TEST_F(SignedUpdateE2E, AForgedTaskIsRefusedByTheCoreAndNothingInstalled) {
  UseFolder("forged");
  PublishTwo();
  // The forgery: 1.0.6 built from other files, published into another root
  // at the same addresses, then laid over the real package and its task.
  Tree evil = Version106();
  evil["res/a.txt"] = "e106";
  evil["evil.exe"] = "#!/bin/sh\necho owned > owned.txt\n";
  WriteTree("evil-old", Version105());
  WriteTree("evil-new", evil);
  fs::MakeDirectories(root_ / "evil");
  root_.Write("evil/" + folder_ + "/btpatch_list6.txt", "#bturl " + Url("") + "\r\n##0 0 x\r\n1.0.5 " + PatchUrl("1.0.5") + "\r\n");
  const ProgramRun forge = RunProgram({std::string(KESTRA_BIN_DIR) + "/kestra-release", "publish", "--www",
                                       root_ / "evil", "--old", root_ / "evil-old", "--new", root_ / "evil-new",
                                       "--version", "1.0.6", "--list", folder_ + "/btpatch_list6.txt"},
                                      "");
  ASSERT_EQ(forge.exit_code, std::optional<int>(0)) << forge.output;
  CopyFiles("evil/burrow/" + folder_, "www/burrow/" + folder_);
  root_.Write("www/" + folder_ + "/patch1.0.6.tq", root_.Read("evil/" + folder_ + "/patch1.0.6.tq"));
  ASSERT_NE(root_.Read("www/" + folder_ + "/patch1.0.6.tq"), std::string());

  InstallWithKey(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_TRUE(Has(t, "\"text\":\"开始下载 patch1.0.6.tq\""));
  EXPECT_TRUE(Has(t, "下载任务配置文件失败，请确保网络通畅。")) << "the core did not refuse the task";
  EXPECT_TRUE(Has(t, Refused(12, "下载patch1.0.6.tq失败")));
  EXPECT_FALSE(Has(t, "更新成功!"));
  // The core asked for the task's manifest and went no further (the task
  // address carries a doubled slash, the CDN's does not).
  const std::string log = nginx_.AccessLog();
  EXPECT_GT(Count(log, "/" + folder_ + "/patch1.0.6.tq.data.sig HTTP/1.1\" 2"), 0u) << log;
  for (const char* burrow : {"/burrow/", "/burrow//"}) {
    EXPECT_EQ(Count(log, "GET " + std::string(burrow) + folder_ + "/patch1.0.6.tq.data.seed "), 0u) << log;
    EXPECT_EQ(Count(log, "GET " + std::string(burrow) + folder_ + "/patch1.0.6.tq "), 0u) << log;
  }
  EXPECT_FALSE(root_.Exists("inst/download/patch1.0.6.tq"));
  ExpectInstalled(Version104(), {"evil.exe", "owned.txt"});
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

// A peer (not the CDN) serves other bytes of the right size, and the task
// the core is handed describes those bytes and carries a genuine signature
// (one the studio once made for other bytes, played back): the core fetches
// them from the peer, and the package's SHA-256 is the guard that remains.
TEST_F(SignedUpdateE2E, APackageForgedByAPeerIsDeletedAndNothingInstalled) {
  kestra::test::TrackerChild tracker(KESTRA_BIN_DIR);
  ASSERT_FALSE(tracker.port().empty()) << tracker.Output();
  trackers_ = {tracker.Address()};
  block_size_ = "65536";
  UseFolder("peer");
  PublishTwo();
  std::string forged = root_.Read("www/peer/patch1.0.6.tq");
  ASSERT_FALSE(forged.empty());
  forged[forged.size() / 2] = static_cast<char>(forged[forged.size() / 2] ^ 0x5a);
  // No CDN holds the forged bytes: the task's CDN answers 404.
  ForgeTask("1.0.6", forged, Url("/nowhere"));

  // The peer: a core that has the forged package complete and serves it.
  TempDir seeder_dir;
  seeder_dir.Write("patch1.0.6.tq", forged);
  kestra::test::Core seeder(seeder_dir.path());
  ASSERT_TRUE(seeder.Start({"-Dir", seeder_dir.path() + "/", "-HttpUrl", Url("/burrow/peer"), "-Torrent",
                            "patch1.0.6.tq.data", "-LocalIp", "127.0.0.1"}));
  ASSERT_TRUE(seeder.WaitState(kestra::protocol::kDownloadCompleted));

  InstallWithKey(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  seeder.Send("quit");
  EXPECT_TRUE(Has(t, Refused(32, "更新包patch1.0.6.tq与签名不符，已删除，更新未进行")))
      << platform::charset::GbkToUtf8(root_.Read("inst/Log/kestra.log"));
  // Nothing of the package came from the CDN (which answers 404 there).
  EXPECT_EQ(Count(nginx_.AccessLog(), "/nowhere/patch1.0.6.tq HTTP/1.1\" 20"), 0u);
  EXPECT_FALSE(Has(t, "更新成功!"));
  EXPECT_FALSE(root_.Exists("inst/download/patch1.0.6.tq"));
  ExpectInstalled(Version104());
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

// A task for more bytes than the signed package has (a hostile server's,
// with a signature played back): the updater stops the core at the first
// answer that tells the size, deletes what arrived, and fails with 32.
TEST_F(SignedUpdateE2E, ATaskLargerThanTheSignedPackageIsStoppedAtOnce) {
  UseFolder("over");
  PublishTwo();
  const std::uint64_t signed_size = root_.Read("www/over/patch1.0.6.tq").size();
  const std::string big = Content(8u << 20, 77);
  // Served at a trickle: what a stopped core fetched stays far below it.
  root_.Write("www/burrow/slow/over/patch1.0.6.tq", big);
  ForgeTask("1.0.6", big, Url("/burrow/slow/over"));

  InstallWithKey(Version104());
  std::vector<std::string> t = RunUpdater({"0", inst()});
  EXPECT_TRUE(Has(t, Refused(32, "更新包patch1.0.6.tq与签名不符，已删除，更新未进行")))
      << platform::charset::GbkToUtf8(root_.Read("inst/Log/kestra.log"));
  EXPECT_FALSE(Has(t, "更新成功!"));
  EXPECT_LT(BytesServed(nginx_.AccessLog(), "/burrow/slow/over/patch1.0.6.tq"), big.size());
  EXPECT_GT(big.size(), signed_size);
  EXPECT_FALSE(root_.Exists("inst/download/patch1.0.6.tq"));
  ExpectInstalled(Version104());
  EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
}

// A pack installer with its own manifest (kestra-release sign), fetched
// through the core; with a key only a signed, unchanged installer runs.
TEST_F(SignedUpdateE2E, PackInstallersRunOnlyWhenSigned) {
  struct Case {
    const char* name;
    bool sign;
    bool forge;        // the served installer and its task replaced after signing
    const char* text;  // the refusal, or null for success
    int number;
  };
  const Case cases[] = {
      {"signed", true, false, nullptr, 0},
      {"unsigned", false, false, "资料片安装程序没有签名，更新未进行", 31},
      {"forged after signing", true, true, "资料片安装程序setup3.sh与签名不符，已删除，更新未进行", 32},
  };
  const std::string release = std::string(KESTRA_BIN_DIR) + "/kestra-release";
  // The list of the pack runs, signed on its own.
  root_.Write(std::string("www") + kListPath, "##1 0 x\r\n");
  const ProgramRun list_sign = RunProgram(
      {release, "sign", "--www", root_ / "www", "--file", std::string(kListPath + 1), "--key", root_ / "studio.key"}, "");
  ASSERT_EQ(list_sign.exit_code, std::optional<int>(0)) << list_sign.output;

  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "setup" + std::to_string(++serial) + ".sh";
    const std::string genuine = "#!/bin/sh\necho installed > hd.pak\n";
    const std::string forged = "#!/bin/sh\necho owned > owned.txt\n";
    // The installer, its task (where the updater looks for it) and the
    // copy the core fetches blocks from, published by kestra-release pack;
    // with the key, signed.
    auto serve = [&](const std::string& script) {
      root_.Write("installers/" + name, script);
      std::vector<std::string> argv = {release, "pack", "--www", root_ / "www", "--installer",
                                       root_ / ("installers/" + name), "--url", Url("/exp/" + name),
                                       "--block-size", "65536", "--quiet"};
      if (c.sign) argv.insert(argv.end(), {"--key", root_ / "studio.key"});
      const ProgramRun pack = RunProgram(argv, "");
      ASSERT_EQ(pack.exit_code, std::optional<int>(0)) << pack.output;
    };
    serve(genuine);
    // Forged: another installer with a task whose signature is genuine, and
    // the installer's genuine signature played back, so that the
    // installer's own check is what refuses it.
    if (c.forge) {
      const std::string signature = root_.Read("www/exp/" + name + ".sig");
      serve(forged);
      root_.Write("www/exp/" + name + ".sig", signature);
    }
    ini_sections_ = "[HdExp]\r\nExpCheckFile=hd.pak\r\nExpUrl=" + Url("/exp/" + name) + "\r\n";
    InstallWithKey(Version104());
    std::vector<std::string> t = RunUpdater({"2", inst()});
    if (c.text == nullptr) {
      EXPECT_TRUE(WaitForFile(inst() + "/hd.pak"));
      EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
      continue;
    }
    EXPECT_TRUE(Has(t, Refused(c.number, c.text))) << c.text;
    EXPECT_FALSE(Has(t, "更新成功!"));
    EXPECT_FALSE(root_.Exists("inst/hd.pak"));
    EXPECT_FALSE(root_.Exists("inst/owned.txt"));
    EXPECT_FALSE(root_.Exists("inst/download/" + name));
    EXPECT_FALSE(root_.Exists("inst/client-started.txt"));
  }
}

}  // namespace
