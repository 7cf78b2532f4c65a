// Faults during the install step of a whole update (updater program, real
// core, nginx on loopback, packages published by kestra-release):
// - the updater killed with SIGKILL at points of the install step chosen by
//   a seeded random schedule (after the n-th thing the player is shown, or
//   a delay after "下载数据完毕"), for installations with and without
//   resource archives; the run after each kill must leave byte for byte the
//   tree that an undisturbed update leaves;
// - the updater killed by its own test hook (KESTRA_TEST_KILL_AT) exactly
//   before and after each removal of a listed file, and at each move of the
//   restore that undoes a micro patch; the next run must leave the newest
//   tree, or the tree before the micro patch, byte for byte;
// - disks that fill up (a small tmpfs mounted here, as root) holding the
//   installation alone or the installation and the download together: a run
//   that runs out of space must leave the installation at a whole version,
//   and the run after space was freed must reach the newest tree.
// KESTRA_FAULT_SEED=N replays a schedule; every run prints the seed it used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/charset.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "updater/patch/client_check.h"

namespace {

using kestra::test::NginxServer;
using kestra::test::TempDir;
namespace fs = platform::fs;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;

using Tree = std::map<std::string, std::string>;  // relative path -> content

constexpr int kKillPointsPerRun = 30;
// Bounds of one updater run; a run that takes longer fails the scenario.
constexpr int kRunTimeoutMs = 120000;

std::string Bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::string Utf8(const char* gbk) { return platform::charset::GbkToUtf8(gbk); }

// Top-level entries of the installation that belong to the updater itself
// (its downloads, copies and logs) or to the stand-in client.
bool OwnedByUpdater(const std::string& top) {
  return top == "download" || top == "client-started.txt" || top == "vd.exe" || top == "Log" || top == "log" ||
         (top.size() > 4 && top.compare(top.size() - 4, 4, ".log") == 0);
}

void ReadTreeInto(const std::string& root, const std::string& relative, Tree& tree) {
  auto entries = fs::ListDirectory(relative.empty() ? root : root + "/" + relative);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (relative.empty() && OwnedByUpdater(entry.name)) continue;
    const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
    if (entry.is_directory) {
      ReadTreeInto(root, name, tree);
    } else {
      std::string content;
      fs::ReadWholeFile(root + "/" + name, content);
      tree[name] = content;
    }
  }
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  ReadTreeInto(root, "", tree);
  return tree;
}

// First difference between two trees, for failure messages.
std::string Difference(const Tree& want, const Tree& got) {
  for (const auto& [name, content] : want) {
    auto it = got.find(name);
    if (it == got.end()) return name + " missing";
    if (it->second != content)
      return name + " differs (" + std::to_string(it->second.size()) + " bytes, want " +
             std::to_string(content.size()) + ")";
  }
  for (const auto& [name, content] : got)
    if (!want.count(name)) return name + " should not exist";
  return "";
}

int RunProgram(const std::vector<std::string>& argv) {
  auto pid = process::Start(argv, {});
  if (!pid) return -1;
  return process::Wait(*pid, kRunTimeoutMs).value_or(-1);
}

// Where the updater is to be killed: after the n-th line of the transcript
// that follows "下载数据完毕", or a number of microseconds after that line.
struct KillPoint {
  enum class Kind { AfterEvent, AfterDelay } kind = Kind::AfterEvent;
  long value = 0;
  std::string Describe() const {
    return (kind == Kind::AfterEvent ? "after event " : "after us ") + std::to_string(value);
  }
};

struct RunResult {
  int exit_code = -1;
  bool killed = false;
  bool timed_out = false;
  std::vector<std::string> transcript;  // UTF-8 lines
  long install_events = 0;              // lines after the install marker
  long install_us = 0;                  // from the marker to the end
};

std::string Tail(const std::vector<std::string>& lines, std::size_t count = 12) {
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// A small tmpfs mounted for one test and detached at its end.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, std::uint64_t bytes) : path_(std::move(path)) {
    fs::MakeDirectories(path_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = fs::LastErrorText();
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

class InstallFaults : public ::testing::Test {
 protected:
  InstallFaults() : nginx_(Www()) {}

  std::string Www() {
    root_.Write("www/index.txt", "");
    return root_ / "www";
  }
  std::string Url(const std::string& path) const { return nginx_.Url(path); }
  std::string inst() const { return root_ / inst_relative_; }

  std::string Ini(const char* version) const {
    return std::string("[Setting]\r\nVersion=") + version + "\r\nUpdateURL=" +
           Url("/tqm/btpatch_list6.txt") + "\r\nInfoURL=" + Url("/notice.txt") + "\r\n";
  }

  // Many files on both sides of "update.ini" in name order, files that are
  // patched in place, replaced, added and deleted; with resources, the
  // archives that mark both resource sets present and resource files of
  // both sets.
  Tree Version104() const {
    Tree t;
    t["update.ini"] = Ini("1.0.4");
    t["bin/game.dat"] = Bytes(big_file_, 1);
    for (int i = 0; i < 12; ++i)
      t["data/f" + std::to_string(10 + i) + ".bin"] = Bytes(2048 + 512 * i, 100 + i);
    for (int i = 0; i < 5; ++i) t["old/x" + std::to_string(i) + ".txt"] = "old " + std::to_string(i);
    t["zz/late.dat"] = Bytes(24 * 1024, 7);
    t["zz/last.cfg"] = "late=1\n";
    if (resources_) {
      for (const char* archive : kestra::patch::kResourceArchives) {
        t[archive] = std::string("PAZR") + archive;
        t[std::string("hdres/") + archive] = std::string("PAZR hd ") + archive;
      }
      t["res.ini"] = "[Setting]\r\nVersion=1.0.4";
      t["hdres/res.ini"] = "[Setting]\r\nVersion=1.0.4";
      for (int i = 0; i < 4; ++i) {
        t["maps/m" + std::to_string(i) + ".map"] = Bytes(4096, 200 + i);
        t["hdres/tex/h" + std::to_string(i) + ".map"] = Bytes(4096, 300 + i);
      }
    }
    return t;
  }
  Tree Version105() const {
    Tree t = Version104();
    t["update.ini"] = Ini("1.0.5");
    t["bin/game.dat"].replace(1000, 64, Bytes(64, 2));
    for (int i = 0; i < 12; i += 2) t["data/f" + std::to_string(10 + i) + ".bin"] = Bytes(3000 + i, 400 + i);
    for (int i = 1; i < 12; i += 4) t["data/f" + std::to_string(10 + i) + ".bin"].replace(100, 8, "patched!");
    for (int i = 0; i < 6; ++i) t["new/n" + std::to_string(i) + ".bin"] = Bytes(1500 + i, 500 + i);
    t["zz/late.dat"].replace(9000, 32, Bytes(32, 8));
    t["zz/last.cfg"] = "late=2\n";
    // With a big installation, a big new file: what the disk must take.
    if (big_file_ >= (1u << 20)) t["bin/added.dat"] = Bytes(2u << 20, 11);
    if (resources_) {
      t["maps/m1.map"].replace(10, 8, "map 105!");
      t["hdres/tex/h2.map"] = Bytes(5000, 600);
    }
    return t;
  }
  Tree Version106() const {
    Tree t = Version105();
    t["update.ini"] = Ini("1.0.6");
    t["bin/game.dat"].replace(big_file_ / 2, 128, Bytes(128, 3));
    for (int i = 1; i < 12; i += 3) t["data/f" + std::to_string(10 + i) + ".bin"] = Bytes(2500 + i, 700 + i);
    for (int i = 0; i < 5; ++i) t.erase("old/x" + std::to_string(i) + ".txt");
    t.erase("new/n3.bin");
    t["zz/late.dat"].replace(20000, 64, Bytes(64, 9));
    t["zz/added.dat"] = Bytes(3000, 10);
    if (resources_) {
      t["maps/m3.map"] = Bytes(4500, 800);
      t["hdres/tex/h0.map"].replace(0, 8, "map 106!");
      // The updater brings the resource versions up after the packages.
      t["res.ini"] = "[Setting]\r\nVersion=1.0.6";
      t["hdres/res.ini"] = "[Setting]\r\nVersion=1.0.6";
    }
    return t;
  }

  void WriteTree(const std::string& dir, const Tree& tree) const {
    for (const auto& [path, content] : tree) root_.Write(dir + "/" + path, content);
  }

  // The micro patch 3 of 1.0.6: update.ini with its sub version, a file
  // patched in place and two replaced (a file it added would outlive its
  // restore, which puts back only what it saved).
  Tree Version106Micro3() const {
    Tree t = Version106();
    t["update.ini"] = Ini("1.0.6") + "SubVersion=3\r\n";
    t["bin/game.dat"].replace(5000, 16, Bytes(16, 12));
    t["zz/last.cfg"] = "late=3\n";
    t["data/f10.bin"] = Bytes(2100, 13);
    return t;
  }

  void Publish(const Tree& old_tree, Tree new_tree, const char* version, int micro = 0) {
    static int serial = 0;
    // The resource versions are the updater's to write, not the package's.
    if (resources_) {
      new_tree["res.ini"] = old_tree.at("res.ini");
      new_tree["hdres/res.ini"] = old_tree.at("hdres/res.ini");
    }
    const std::string old_dir = "trees/" + std::to_string(++serial);
    const std::string new_dir = "trees/" + std::to_string(++serial);
    WriteTree(old_dir, old_tree);
    WriteTree(new_dir, new_tree);
    std::vector<std::string> argv = {std::string(KESTRA_BIN_DIR) + "/kestra-release", "publish",
                                     "--www", root_ / "www", "--old", root_ / old_dir, "--new",
                                     root_ / new_dir, "--version", version, "--url", Url(""),
                                     "--list", "tqm/btpatch_list6.txt"};
    if (micro != 0) argv.insert(argv.end(), {"--micro", std::to_string(micro)});
    ASSERT_EQ(RunProgram(argv), 0) << "kestra-release publish " << version;
  }

  void PublishAll(bool micro = false) {
    Publish(Version104(), Version105(), "1.0.5");
    Publish(Version105(), Version106(), "1.0.6");
    if (micro) Publish(Version106(), Version106Micro3(), "1.0.6", 3);
    std::string list = "#bturl " + Url("") + "\r\n##1 0 x\r\n1.0.3 " + Url("/tqm/patch1.0.3.tq") + "\r\n";
    for (const char* v : {"1.0.5", "1.0.6"})
      list += std::string(v) + " " + Url(std::string("/tqm/patch") + v + ".tq") + "\r\n";
    root_.Write("www/tqm/btpatch_list6.txt", list);
  }

  // A fresh installation at 1.0.4 (anything left in inst/ is removed first;
  // a mount point stays).
  void Install() {
    if (auto entries = fs::ListDirectory(inst()))
      for (const auto& entry : *entries) fs::RemoveTree(inst() + "/" + entry.name);
    WriteTree(inst_relative_, Version104());
    root_.Write(inst_relative_ + "/vd.exe", "#!/bin/sh\necho started >> client-started.txt\n");
    fs::SetExecutable(inst() + "/vd.exe");
  }

  // KESTRA_FAULT_UPDATER names another build of the updater (an older one,
  // to see what these faults did to it).
  static std::string Updater() {
    if (const char* other = std::getenv("KESTRA_FAULT_UPDATER")) return other;
    return std::string(KESTRA_BIN_DIR) + "/kestra";
  }

  // Runs the updater as the launcher would, in a session of its own so that
  // it and its core can be killed together; killed at point when given.
  // env: variables for the updater ("NAME=value ..."); micro: the launcher's
  // micro patch argument.
  RunResult Run(const KillPoint* point = nullptr, const std::string& env = "", int micro = 0) {
    fs::RemoveFile(root_ / "t.jsonl");
    root_.Write("answers.txt", "");
    root_.Write("clicks.txt", "");
    fs::MakeDirectories(root_ / "tmp");
    const std::string command =
        "cd '" + root_.path() + "' && TMPDIR='" + (root_ / "tmp") +
        "' KESTRA_UI=script KESTRA_UI_TRANSCRIPT=t.jsonl KESTRA_UI_ANSWERS=answers.txt "
        "KESTRA_UI_CLICKS=clicks.txt KESTRA_LOCAL_IP=127.0.0.1 "
        "KESTRA_CLIENTLOG_URL=http://127.0.0.1:9/ClientLog/main.py " + env + " exec '" + Updater() +
        "' 0 '" + inst() + "' " + std::to_string(micro) + " >/dev/null 2>&1";
    RunResult result;
    auto pid = process::Start({"/usr/bin/setsid", "/bin/sh", "-c", command}, {});
    if (!pid) return result;

    const std::string marker = Utf8("下载数据完毕");
    std::string pending;
    std::size_t offset = 0;
    bool installing = false;
    Clock::time_point install_start;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    for (;;) {
      // New transcript lines.
      std::ifstream in(root_ / "t.jsonl", std::ios::binary);
      if (in) {
        in.seekg(static_cast<std::streamoff>(offset));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += chunk.size();
        pending += chunk;
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (installing) ++result.install_events;
          if (!installing && line.find(marker) != std::string::npos) {
            installing = true;
            install_start = Clock::now();
          }
          result.transcript.push_back(std::move(line));
        }
      }
      const long elapsed_us =
          installing ? static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             Clock::now() - install_start)
                                             .count())
                     : 0;
      if (point != nullptr && installing &&
          ((point->kind == KillPoint::Kind::AfterEvent && result.install_events >= point->value) ||
           (point->kind == KillPoint::Kind::AfterDelay && elapsed_us >= point->value))) {
        ::kill(-static_cast<pid_t>(*pid), SIGKILL);
        result.killed = true;
      }
      if (result.killed || !process::IsAlive(*pid)) {
        result.exit_code = process::Wait(*pid, 10000).value_or(-1);
        result.install_us = elapsed_us;
        break;
      }
      if (Clock::now() > deadline) {
        ::kill(-static_cast<pid_t>(*pid), SIGKILL);
        process::Wait(*pid, 10000);
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Whatever the group still holds (the core) goes with the updater, also
    // when the updater killed itself.
    if (result.killed || result.exit_code == 128 + SIGKILL) ::kill(-static_cast<pid_t>(*pid), SIGKILL);
    return result;
  }

  unsigned Seed(const char* scenario) {
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    if (const char* fixed = std::getenv("KESTRA_FAULT_SEED")) seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    std::printf("[%s] seed %u (replay: KESTRA_FAULT_SEED=%u)\n", scenario, seed, seed);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    return seed;
  }

  // The kill scenario: an undisturbed update gives the newest tree and the
  // size of the install step; then, for each point of the schedule, a fresh
  // 1.0.4 with the packages already downloaded, a run killed at the point
  // and one more run that must reach that tree.
  void KillDuringInstallation(const char* scenario) {
    PublishAll();
    Install();
    const RunResult reference = Run();
    ASSERT_FALSE(reference.timed_out);
    ASSERT_EQ(reference.exit_code, 0);
    ASSERT_TRUE(Has(reference.transcript, Utf8("更新成功!")));
    const Tree newest = ReadTree(inst());
    ASSERT_EQ(Difference(Version106(), newest), "") << "the undisturbed update";
    ASSERT_GT(reference.install_events, 2);
    std::printf("[%s] undisturbed install step: %ld events, %ld us\n", scenario,
                reference.install_events, reference.install_us);

    // Keep the packages: every later run then only installs.
    const std::string packages = root_ / "packages";
    fs::MakeDirectories(packages);
    for (const char* name : {"patch1.0.5.tq", "patch1.0.6.tq"})
      ASSERT_TRUE(fs::CopyFile(inst() + "/download/" + name, packages + "/" + name, false));

    std::mt19937 random(Seed(scenario));
    int killed = 0, recovered = 0;
    for (int i = 0; i < kKillPointsPerRun; ++i) {
      KillPoint point;
      if (i % 2 == 0) {
        point.kind = KillPoint::Kind::AfterEvent;
        point.value = 1 + static_cast<long>(random() % static_cast<unsigned>(reference.install_events));
      } else {
        point.kind = KillPoint::Kind::AfterDelay;
        point.value = static_cast<long>(random() % static_cast<unsigned>(reference.install_us + 1));
      }
      Install();
      fs::MakeDirectories(inst() + "/download");
      for (const char* name : {"patch1.0.5.tq", "patch1.0.6.tq"})
        fs::CopyFile(packages + "/" + name, inst() + "/download/" + name, false);

      const RunResult cut = Run(&point);
      ASSERT_FALSE(cut.timed_out) << point.Describe();
      if (cut.killed) ++killed;
      const RunResult next = Run();
      ASSERT_FALSE(next.timed_out) << point.Describe();
      EXPECT_EQ(next.exit_code, 0) << point.Describe();
      EXPECT_TRUE(Has(next.transcript, Utf8("更新成功!"))) << point.Describe();
      const std::string difference = Difference(newest, ReadTree(inst()));
      EXPECT_EQ(difference, "") << "killed " << point.Describe() << " (point " << i << ")\n"
                                << Tail(cut.transcript) << "--- next run:\n"
                                << Tail(next.transcript) << "--- log:\n"
                                << root_.Read(inst_relative_ + "/Log/kestra.log");
      if (difference.empty()) ++recovered;
    }
    std::printf("[%s] points %d, killed inside the install step %d, recovered %d\n", scenario,
                kKillPointsPerRun, killed, recovered);
    // Points past the end of the step are allowed, but most must cut it.
    EXPECT_GE(killed, kKillPointsPerRun / 2);
  }

  // The whole version the installation holds; empty when it holds none.
  std::string WholeVersion() const {
    const Tree tree = ReadTree(inst());
    if (Difference(Version104(), tree).empty()) return "1.0.4";
    if (Difference(Version105(), tree).empty()) return "1.0.5";
    if (Difference(Version106(), tree).empty()) return "1.0.6";
    return "";
  }

  // The full-disk scenario: the installation (and, unless separate, the
  // download) on a small tmpfs; for each amount of space left free, one run,
  // after which the installation must hold a whole version, and the player
  // must have been told that the disk is full if the install step began and
  // did not finish; then, with the space freed, a run that reaches 1.0.6.
  void FullDisk(const char* scenario, bool separate_download) {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "mounting a tmpfs needs root; the full-disk scenario is not run";
    }
    big_file_ = 3u << 20;  // patched in place: its copy and its write dominate
    inst_relative_ = "disk/inst";
    PublishAll();
    TmpfsMount disk(root_ / "disk", 24u << 20);
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why() << "); the full-disk scenario is not run";
    }
    fs::MakeDirectories(inst() + "/download");
    std::unique_ptr<TmpfsMount> downloads;
    if (separate_download) {
      downloads = std::make_unique<TmpfsMount>(inst() + "/download", 64u << 20);
      ASSERT_TRUE(downloads->mounted()) << downloads->why();
    }
    const std::string filler = root_ / "disk/filler";
    const std::uint64_t kMiB = 1u << 20;
    int refused = 0;
    for (const std::uint64_t left : {kMiB / 4, 2 * kMiB, 3 * kMiB, 4 * kMiB, 5 * kMiB,
                                     6 * kMiB, 7 * kMiB, 8 * kMiB, 10 * kMiB}) {
      fs::RemoveFile(filler);
      Install();
      const std::uint64_t free = fs::FreeSpace(inst()).value_or(0);
      if (free > left) {
        ASSERT_TRUE(fs::WriteWholeFile(filler, std::string(free - left, '\0')));
      }
      const RunResult full = Run();
      ASSERT_FALSE(full.timed_out) << left;
      const std::string version = WholeVersion();
      const bool told = Has(full.transcript, Utf8("硬盘空间不够，请清理硬盘。"));
      const bool installing = Has(full.transcript, Utf8("下载数据完毕"));
      std::printf("[%s] %llu kB left: version %s, install step %s, disk-full message %s\n", scenario,
                  static_cast<unsigned long long>(left >> 10), version.empty() ? "none" : version.c_str(),
                  installing ? "began" : "not reached", told ? "shown" : "not shown");
      EXPECT_NE(version, "") << left << " bytes left: " << Difference(Version104(), ReadTree(inst()))
                             << "\n" << Tail(full.transcript);
      if (!installing) {
        // The download itself did not fit: the player is told so, under the
        // number of a full disk, never as a network failure.
        EXPECT_TRUE(told) << left << " bytes left\n" << Tail(full.transcript);
        EXPECT_TRUE(Has(full.transcript, Utf8("编号：13"))) << left << " bytes left\n" << Tail(full.transcript);
        EXPECT_FALSE(Has(full.transcript, Utf8("疑为：网络错误"))) << left << " bytes left\n"
                                                                << Tail(full.transcript);
      } else if (version != "1.0.6") {
        EXPECT_TRUE(told) << left << " bytes left\n" << Tail(full.transcript);
        ++refused;
      }

      fs::RemoveFile(filler);
      const RunResult freed = Run();
      ASSERT_FALSE(freed.timed_out) << left;
      EXPECT_TRUE(Has(freed.transcript, Utf8("更新成功!"))) << left << "\n" << Tail(freed.transcript);
      EXPECT_EQ(Difference(Version106(), ReadTree(inst())), "") << left << " bytes left, then freed";
    }
    // The sweep must reach the case it is about.
    EXPECT_GT(refused, 0);
  }

  // Copies the whole installation (a snapshot to start each point from).
  void CopyInstallation(const std::string& from, const std::string& to) {
    fs::RemoveTree(to);
    fs::MakeDirectories(to);
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", from + "/.", to}), 0) << from << " -> " << to;
  }
  void RestoreInstallation(const std::string& snapshot) {
    if (auto entries = fs::ListDirectory(inst()))
      for (const auto& entry : *entries) fs::RemoveTree(inst() + "/" + entry.name);
    ASSERT_EQ(RunProgram({"/bin/cp", "-a", snapshot + "/.", inst()}), 0);
  }

  // The updater killed by its own test hook at a step (before or after the
  // n-th one) of an installation started from snapshot with the launcher's
  // micro argument; the run after it, which must report success and leave
  // want byte for byte.
  void KillAtStepThenRecover(const std::string& snapshot, const std::string& step, int n, bool after,
                             int micro, const Tree& want) {
    const std::string where = step + ":" + std::to_string(n) + (after ? ":after" : "");
    SCOPED_TRACE(where);
    RestoreInstallation(snapshot);
    const RunResult cut = Run(nullptr, "KESTRA_TEST_KILL_AT=" + where, micro);
    ASSERT_FALSE(cut.timed_out);
    // The step was reached and the updater died there, before any success.
    EXPECT_EQ(cut.exit_code, 128 + SIGKILL) << Tail(cut.transcript);
    EXPECT_FALSE(Has(cut.transcript, Utf8("更新成功!")));
    const RunResult next = Run(nullptr, "", micro);
    ASSERT_FALSE(next.timed_out);
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_TRUE(Has(next.transcript, Utf8("更新成功!"))) << Tail(next.transcript);
    EXPECT_EQ(Difference(want, ReadTree(inst())), "")
        << "killed at " << where << "\n" << Tail(cut.transcript) << "--- next run:\n" << Tail(next.transcript)
        << "--- log:\n" << root_.Read(inst_relative_ + "/Log/kestra.log");
  }

  TempDir root_;
  NginxServer nginx_;
  bool resources_ = false;
  std::size_t big_file_ = 256 * 1024;
  std::string inst_relative_ = "inst";
};

TEST_F(InstallFaults, KilledDuringInstallationWithoutResourceArchives) {
  resources_ = false;
  KillDuringInstallation("no resource archives");
}

TEST_F(InstallFaults, KilledDuringInstallationWithResourceArchives) {
  resources_ = true;
  KillDuringInstallation("resource archives");
}

// Links inside the installation that lead out of it: whatever the package
// does at those names (patch in place, replace, add, delete), nothing outside
// the installation is written, created or deleted.
TEST_F(InstallFaults, LinksLeavingTheInstallationAreNeverFollowed) {
  struct Case {
    const char* link;    // inside the installation
    const char* target;  // outside, relative to the outside folder
    bool folder;
  };
  const Case cases[] = {
      {"data", "data", true},                     // patched and replaced files below it
      {"new", "new", true},                       // files the package adds
      {"zz/late.dat", "late.dat", false},         // patched in place
      {"data/f10.bin", "f10.bin", false},         // replaced whole
      {"old/x0.txt", "x0.txt", false},            // deleted by the package
  };
  PublishAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Install();
    const std::string outside = root_ / "outside";
    fs::RemoveTree(outside);
    const Tree base = Version104();
    // The outside holds what the installation would hold at that name.
    if (c.folder) {
      for (const auto& [name, content] : base)
        if (name.rfind(std::string(c.link) + "/", 0) == 0)
          root_.Write("outside/" + std::string(c.target) + name.substr(std::string(c.link).size()), content);
      fs::MakeDirectories(outside + "/" + c.target);
      fs::RemoveTree(inst() + "/" + c.link);
    } else {
      root_.Write("outside/" + std::string(c.target), base.count(c.link) ? base.at(c.link) : "");
      fs::RemoveFile(inst() + "/" + c.link);
    }
    ASSERT_TRUE(fs::MakeLink(outside + "/" + c.target, inst() + "/" + c.link));
    const Tree before = ReadTree(outside);

    const RunResult run = Run();
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(Difference(before, ReadTree(outside)), "") << Tail(run.transcript);
    EXPECT_TRUE(fs::IsLink(inst() + "/" + c.link));
    // Refused, not skipped silently: the update does not report success
    // unless the only thing refused was a deletion.
    if (std::string(c.link) != "old/x0.txt") {
      EXPECT_FALSE(Has(run.transcript, Utf8("更新成功!"))) << Tail(run.transcript);
      EXPECT_NE(ReadTree(inst())["update.ini"], Version106()["update.ini"]);
    }
  }
}

// The updater killed exactly before and after each removal of a file that
// the package lists for deletion: the next run reaches the newest tree.
TEST_F(InstallFaults, KilledAtEachRemovalOfAListedFile) {
  PublishAll();
  Install();
  const RunResult reference = Run();
  ASSERT_EQ(reference.exit_code, 0);
  const Tree newest = ReadTree(inst());
  ASSERT_EQ(Difference(Version106(), newest), "");
  int removals = 0;
  for (const std::string& line : reference.transcript)
    if (line.find(Utf8("正在删除")) != std::string::npos) ++removals;
  // 1.0.6 lists the five old files and one added by 1.0.5.
  ASSERT_EQ(removals, 6);

  // Each point starts from 1.0.4 with both packages downloaded.
  const std::string packages = root_ / "packages";
  CopyInstallation(inst() + "/download", packages);
  Install();
  const std::string snapshot = root_ / "snapshot";
  CopyInstallation(inst(), snapshot);
  fs::MakeDirectories(snapshot + "/download");
  for (const char* name : {"patch1.0.5.tq", "patch1.0.6.tq"})
    ASSERT_TRUE(fs::CopyFile(packages + "/" + name, snapshot + "/download/" + name, false)) << name;

  for (int n = 1; n <= removals; ++n) {
    KillAtStepThenRecover(snapshot, "unlink", n, false, 0, newest);
    KillAtStepThenRecover(snapshot, "unlink", n, true, 0, newest);
  }
}

// The updater killed before the first and after each move of the restore
// that undoes an applied micro patch (the files aside, then the backup
// back): the next run finishes the restore and leaves the tree before the
// micro patch byte for byte, without the backup or the files set aside.
TEST_F(InstallFaults, KilledAtEachMoveOfAMicroPatchRestore) {
  PublishAll(true);
  Install();
  const RunResult with_micro = Run(nullptr, "", 3);
  ASSERT_EQ(with_micro.exit_code, 0);
  ASSERT_TRUE(Has(with_micro.transcript, Utf8("更新成功!"))) << Tail(with_micro.transcript);
  ASSERT_EQ(Difference(Version106Micro3(), ReadTree(inst())).rfind("kestra-backup/", 0), 0u)
      << "only the backup beside the micro patch's tree";
  const std::string snapshot = root_ / "snapshot";
  CopyInstallation(inst(), snapshot);

  // Undisturbed: the restore gives 1.0.6.
  const RunResult restored = Run();
  ASSERT_EQ(restored.exit_code, 0);
  ASSERT_TRUE(Has(restored.transcript, Utf8("更新成功!"))) << Tail(restored.transcript);
  ASSERT_EQ(Difference(Version106(), ReadTree(inst())), "");

  // Each backed-up file is moved twice: aside, then back from the backup.
  std::string table;
  ASSERT_TRUE(fs::ReadWholeFile(snapshot + "/kestra-backup/checkinfo.lst", table));
  const int files = static_cast<int>(std::count(table.begin(), table.end(), '\n'));
  ASSERT_GE(files, 3);
  KillAtStepThenRecover(snapshot, "restore", 1, false, 0, Version106());
  for (int n = 1; n <= 2 * files; ++n) KillAtStepThenRecover(snapshot, "restore", n, true, 0, Version106());
}

TEST_F(InstallFaults, FullDiskHoldingTheInstallation) {
  FullDisk("installation disk", true);
}

TEST_F(InstallFaults, FullDiskHoldingTheInstallationAndTheDownload) {
  FullDisk("one disk", false);
}

}  // namespace
