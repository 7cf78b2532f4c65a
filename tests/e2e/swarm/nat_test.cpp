// A leecher behind a masquerading NAT that nobody can reach from outside,
// and a core on the other side: the outside core's connects to it fail, so
// it asks the tracker to relay a hole punch; the leecher behind the NAT
// connects out, and blocks flow both ways (each core starts with the file
// the other lacks and has no CDN).
//
// The network is made by the test with network namespaces (ip netns), veth
// pairs with private addresses that exist only inside them, and nftables
// rules in the router namespace; everything is removed afterwards, also when
// the test fails. Needs root, ip and nft: skipped with a message otherwise.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/e2e/swarm/swarm_support.h"
#include "tests/support/program_run.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace kestra::swarm {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::WaitUntil;

constexpr int kSwarmWaitMs = 120000;
constexpr int kCommandWaitMs = 15000;
constexpr std::uint32_t kBlock = 256 * 1024;

// Addresses inside the namespaces only: the leecher's private net behind the
// router, and the "public" net of the router, the tracker and the other core.
constexpr char kInsideIp[] = "10.213.0.2";
constexpr char kRouterInsideIp[] = "10.213.0.1";
constexpr char kRouterOutsideIp[] = "10.214.0.1";
constexpr char kPublicIp[] = "10.214.0.2";

bool Succeeds(const std::vector<std::string>& argv) {
  const test::ProgramRun r = RunProgram(argv, "", kCommandWaitMs);
  return r.exit_code == std::optional<int>(0);
}

// Why the test cannot run here, or empty.
std::string MissingPrerequisite() {
  const test::ProgramRun id = RunProgram({"id", "-u"}, "", kCommandWaitMs);
  std::string uid = id.output;
  while (!uid.empty() && (uid.back() == '\n' || uid.back() == ' ')) uid.pop_back();
  if (uid != "0") return "needs root to make network namespaces (id -u says " + uid + ")";
  if (!Succeeds({"ip", "netns", "list"})) return "needs `ip netns` (Debian package iproute2)";
  if (!Succeeds({"nft", "--version"})) return "needs nft (Debian package nftables)";
  return {};
}

// Three namespaces: "in" (the leecher, 10.213.0.2, default route to the
// router), "router" (forwarding; masquerades what leaves towards the public
// side and refuses connections from outside), "pub" (10.214.0.2, the tracker
// and the other core). Removed by the destructor with whatever still runs
// inside.
class NatLab {
 public:
  NatLab() {
    RemoveLeftovers();
    const std::string id = std::to_string(platform::process::CurrentPid());
    in_ = "kestra-nat-" + id + "-in";
    router_ = "kestra-nat-" + id + "-rt";
    pub_ = "kestra-nat-" + id + "-pub";
    const std::string in_if = "kn" + id + "i", rin_if = "kn" + id + "r", rout_if = "kn" + id + "o",
                      pub_if = "kn" + id + "p";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", in_},
        {"ip", "netns", "add", router_},
        {"ip", "netns", "add", pub_},
        // The pairs are made inside the namespaces, never in ours.
        Exec(in_, {"ip", "link", "add", in_if, "type", "veth", "peer", "name", rin_if, "netns", router_}),
        Exec(router_, {"ip", "link", "add", rout_if, "type", "veth", "peer", "name", pub_if, "netns", pub_}),
        Exec(in_, {"ip", "addr", "add", std::string(kInsideIp) + "/24", "dev", in_if}),
        Exec(in_, {"ip", "link", "set", in_if, "up"}),
        Exec(in_, {"ip", "link", "set", "lo", "up"}),
        Exec(in_, {"ip", "route", "add", "default", "via", kRouterInsideIp}),
        Exec(router_, {"ip", "addr", "add", std::string(kRouterInsideIp) + "/24", "dev", rin_if}),
        Exec(router_, {"ip", "addr", "add", std::string(kRouterOutsideIp) + "/24", "dev", rout_if}),
        Exec(router_, {"ip", "link", "set", rin_if, "up"}),
        Exec(router_, {"ip", "link", "set", rout_if, "up"}),
        Exec(router_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}),
        Exec(pub_, {"ip", "addr", "add", std::string(kPublicIp) + "/24", "dev", pub_if}),
        Exec(pub_, {"ip", "link", "set", pub_if, "up"}),
        Exec(pub_, {"ip", "link", "set", "lo", "up"}),
        // Replies come back through the router; new connections towards the
        // inside are refused there, as a home router does.
        Exec(pub_, {"ip", "route", "add", "default", "via", kRouterOutsideIp}),
    };
    for (const auto& step : steps) {
      const test::ProgramRun r = RunProgram(step, "", kCommandWaitMs);
      if (r.exit_code != std::optional<int>(0)) {
        why_ = Join(step) + " failed: " + r.output;
        return;
      }
    }
    rules_.Write("nat.nft", "table ip kestra_nat {\n"
                            " chain outbound {\n"
                            "  type nat hook postrouting priority 100\n"
                            "  oifname \"" + rout_if + "\" masquerade\n"
                            " }\n"
                            " chain guard {\n"
                            "  type filter hook forward priority 0; policy drop\n"
                            "  ct state established,related accept\n"
                            "  iifname \"" + rin_if + "\" accept\n"
                            "  meta l4proto tcp counter reject with tcp reset\n"
                            " }\n"
                            "}\n");
    const test::ProgramRun r = RunProgram(Exec(router_, {"nft", "-f", rules_ / "nat.nft"}), "", kCommandWaitMs);
    if (r.exit_code != std::optional<int>(0)) why_ = "nft failed: " + r.output;
  }

  ~NatLab() {
    for (const std::string* ns : {&in_, &pub_, &router_}) Remove(*ns);
  }

  const std::string& why() const { return why_; }
  const std::string& inside() const { return in_; }
  const std::string& outside() const { return pub_; }
  static std::vector<std::string> Prefix(const std::string& ns) { return {"ip", "netns", "exec", ns}; }
  // The router's count of connections it refused towards the inside.
  std::string Ruleset() const {
    return RunProgram(Exec(router_, {"nft", "list", "ruleset"}), "", kCommandWaitMs).output;
  }

 private:
  // A namespace and whatever the test started inside it.
  static void Remove(const std::string& ns) {
    const test::ProgramRun pids = RunProgram({"ip", "netns", "pids", ns}, "", kCommandWaitMs);
    std::istringstream in(pids.output);
    for (std::string pid; in >> pid;) RunProgram({"kill", "-KILL", pid}, "", kCommandWaitMs);
    RunProgram({"ip", "netns", "del", ns}, "", kCommandWaitMs);
  }
  // Namespaces of this test left by a run that was killed before it could
  // remove them (its process is gone).
  static void RemoveLeftovers() {
    const test::ProgramRun list = RunProgram({"ip", "netns", "list"}, "", kCommandWaitMs);
    static const std::regex ours("^kestra-nat-([0-9]+)-(in|rt|pub)\\b");
    std::istringstream in(list.output);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, ours)) continue;
      if (platform::process::IsAlive(std::stoi(m[1].str()))) continue;
      Remove("kestra-nat-" + m[1].str() + "-" + m[2].str());
    }
  }
  static std::vector<std::string> Exec(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> out = Prefix(ns);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  static std::string Join(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& w : argv) s += (s.empty() ? "" : " ") + w;
    return s;
  }

  std::string in_, router_, pub_;
  TempDir rules_;
  std::string why_;
};

// A core inside a namespace, driven through its standard input (a FIFO) and
// read from its standard output (a file): the control channel of the other
// tests connects over loopback, which is not shared across namespaces.
class ConsoleCore {
 public:
  ConsoleCore() = default;
  ~ConsoleCore() {
    input_.close();
    if (pid_ && !platform::process::Wait(*pid_, 10000)) {
      platform::process::Kill(*pid_);
      platform::process::Wait(*pid_, 10000);
    }
  }

  std::string dir() const { return work_ / "dl"; }

  bool Start(const std::string& ns, const std::vector<std::string>& args) {
    if (!Succeeds({"mkfifo", work_ / "in"})) return false;
    std::string line = "exec";
    for (const std::string& w : NatLab::Prefix(ns)) line += " '" + w + "'";
    line += " '" + test::CoreProgram() + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    line += " <'" + (work_ / "in") + "' >'" + (work_ / "out") + "' 2>&1";
    platform::process::StartOptions options;
    options.working_directory = work_.path();
    pid_ = platform::process::Start({"/bin/sh", "-c", line}, options);
    if (!pid_) return false;
    // Opening the FIFO waits for the shell to open its end.
    input_.open(work_ / "in");
    return input_.is_open();
  }

  std::string Output() const { return ReadFile(work_ / "out"); }
  std::string Log() const { return ReadFile(work_ / "p2p.log"); }
  void Send(const std::string& command) { input_ << command << '\n' << std::flush; }
  bool WaitText(const std::string& text, int timeout_ms = kSwarmWaitMs) const {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout_ms, 50);
  }
  // "get SELECTOR" answered by "KEY=N": N, or nothing.
  std::optional<std::uint64_t> Ask(const std::string& selector, const std::string& key) {
    const std::size_t before = Output().size();
    Send("get " + selector);
    std::optional<std::uint64_t> value;
    WaitUntil(
        [&] {
          const std::string out = Output();
          const std::size_t at = out.find(key + "=", before);
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          value = std::strtoull(out.c_str() + at + key.size() + 1, nullptr, 10);
          return true;
        },
        kCommandWaitMs, 20);
    return value;
  }
  bool Quit() {
    Send("quit");
    return pid_ && platform::process::Wait(*pid_, 60000) == std::optional<int>(0);
  }

 private:
  TempDir work_;
  std::optional<platform::process::Pid> pid_;
  std::ofstream input_;
};

// The task's torrent and seed, placed where a core that fetched them keeps
// them, so that no core in the namespaces needs an HTTP server.
void PlaceTaskInfo(const SwarmTask& task, const std::string& dir) {
  const std::string info = dir + "/P2PUpdater_Info";
  platform::fs::MakeDirectories(info);
  platform::fs::WriteWholeFile(info + "/.Torrent", ReadFile(task.web_root() + "/task/task.torrent"));
  platform::fs::WriteWholeFile(info + "/.Seed", ReadFile(task.web_root() + "/task/task.torrent.seed"));
}

TEST(Nat, LeecherBehindNatIsReachedThroughHolePunch) {
  const std::string missing = MissingPrerequisite();
  if (!missing.empty()) GTEST_SKIP() << "NAT test skipped: " << missing;
  NatLab lab;
  ASSERT_EQ(lab.why(), "");

  TrackerProcess tracker(kPublicIp, NatLab::Prefix(lab.outside()));
  ASSERT_TRUE(tracker.up()) << Tail(tracker.Output());
  // Published beside a loopback nginx of ours that no core in the
  // namespaces can reach: they use their placed torrent and seed, their own
  // files, and each other.
  const SwarmTask task({{"data/a.pak", 4 * 1024 * 1024 + 9}, {"data/b.pak", 4 * 1024 * 1024}}, 61, kBlock, "64k",
                       tracker.Address());
  ASSERT_TRUE(task.ok()) << task.why();

  struct Side {
    const std::string& ns;
    const char* ip;
    const char* has;
    ConsoleCore core;
  };
  Side inside{lab.inside(), kInsideIp, "data/b.pak", {}};
  Side outside{lab.outside(), kPublicIp, "data/a.pak", {}};
  // The namespace's own loopback: nothing listens there.
  const std::string dead_cdn = "http://127.0.0.1:9/task";
  const std::vector<std::string> peers_only = {"-Mode", "download", "-HttpThread", "0"};
  for (Side* s : {&inside, &outside}) {
    task.Place(s->core.dir(), {s->has});
    PlaceTaskInfo(task, s->core.dir());
  }

  // The inside core first: logged in before the outside one asks for peers.
  ASSERT_TRUE(inside.core.Start(inside.ns, CoreArgs(inside.core.dir(), dead_cdn, peers_only, inside.ip)));
  ASSERT_TRUE(WaitUntil([&] { return tracker.Count("recv Login from") == 1; }, kSwarmWaitMs, 20))
      << Tail(tracker.Output()) << Tail(inside.core.Output());
  // It logged in from the router's outside address: it is behind the NAT.
  EXPECT_EQ(tracker.Count(std::string("recv Login from ") + kRouterOutsideIp + ":"), 1u) << Tail(tracker.Output());
  ASSERT_TRUE(outside.core.Start(outside.ns, CoreArgs(outside.core.dir(), dead_cdn, peers_only, outside.ip)));

  for (Side* s : {&inside, &outside}) {
    ASSERT_TRUE(s->core.WaitText("P2PState=15")) << s->ip << ":\n" << Tail(s->core.Output()) << Tail(tracker.Output());
  }
  for (Side* s : {&inside, &outside}) {
    SCOPED_TRACE(s->ip);
    EXPECT_EQ(task.Differences(s->core.dir()), "");
    // Each got the file it lacked from the other, over the one link there is.
    const auto from_peers = s->core.Ask("cp2pdbs", "CurrentP2pDownloadBytes");
    ASSERT_TRUE(from_peers.has_value()) << Tail(s->core.Output());
    EXPECT_GE(*from_peers, task.files().files.at(s == &inside ? "data/a.pak" : "data/b.pak").size());
  }
  // The outside core could not connect in (the router refused it), asked the
  // tracker for a hole punch, the tracker relayed it, and the inside core
  // connected out.
  EXPECT_GE(tracker.Count(std::string("recv HolepunchRequest from ") + kPublicIp + ":"), 1u) << Tail(tracker.Output());
  EXPECT_NE(inside.core.Log().find("Tracker::OnHolepunch uid="), std::string::npos);
  // The outside core was told of the inside one by the router's address
  // alone: the private address the inside core announced means nothing
  // outside its NAT, and the tracker does not pass it on there.
  const std::string told = outside.core.Log();
  EXPECT_NE(told.find(std::string("Tracker::OnNewPeers uid=")), std::string::npos) << Tail(told);
  EXPECT_NE(told.find(std::string(" tcp=") + kRouterOutsideIp + ":"), std::string::npos) << Tail(told);
  EXPECT_EQ(told.find(std::string(" tcp=") + kInsideIp + ":"), std::string::npos) << Tail(told);
  EXPECT_EQ(tracker.Output().find(" dropped"), std::string::npos) << Tail(tracker.Output());
  for (Side* s : {&inside, &outside}) EXPECT_TRUE(s->core.Quit()) << Tail(s->core.Output());
}

}  // namespace
}  // namespace kestra::swarm
