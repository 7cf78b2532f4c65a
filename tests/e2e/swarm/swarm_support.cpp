/*
 * Starts kestra-tracker as a shell child whose output goes to a file in its own temporary folder,
 * and learns its port from the "listening on" line there; the destructor kills and reaps it.
 * SwarmTask generates files, serves them through a rate-limited nginx and publishes a task naming
 * the tracker, keeping any failure in why_. The free functions question a running core: each notes
 * how many lines the core has written, sends a command, then waits for the KEY= line after that
 * mark, so a line from before the command does not count as the answer.
 */
#include "tests/e2e/swarm/swarm_support.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/fs.h"
#include "tests/support/wait_until.h"

namespace kestra::swarm {

using test::ReadFile;
using test::WaitUntil;

namespace {

// Bounds the wait for one answer to a control command.
constexpr int kAnswerWaitMs = 15000;
// A core logs in within a second or two; a loaded sanitizer build takes longer.
constexpr int kLoginWaitMs = 30000;
// Checked before appending, so the line that crosses this size is still kept whole and later ones
// are dropped.
constexpr std::size_t kMaxDifferenceText = 2000;

// Words must hold no single quote, since one would end the quoting.
std::string Quote(const std::string& word) { return "'" + word + "'"; }

}  // namespace

TrackerProcess::TrackerProcess(const std::string& bind, const std::vector<std::string>& prefix) : bind_(bind) {
  // exec makes the shell replace itself, so the pid Start returns is the one Kill later reaches.
  std::string line = "exec";
  for (const std::string& w : prefix) line += " " + Quote(w);
  // Port 0 lets the system pick a free port; stdout and stderr both land in the file Output reads.
  line += " " + Quote(std::string(KESTRA_BIN_DIR) + "/kestra-tracker") + " --bind " + bind + " --port 0 >" +
          Quote(dir_ / "out") + " 2>&1";
  pid_ = platform::process::Start({"/bin/sh", "-c", line});
  if (!pid_) return;
  const std::regex listening("listening on [0-9.]+:([0-9]+)\n");
  WaitUntil([&] {
    std::smatch m;
    const std::string out = Output();
    if (!std::regex_search(out, m, listening)) return false;
    port_ = m[1].str();
    return true;
  });
}

TrackerProcess::~TrackerProcess() {
  if (pid_) {
    platform::process::Kill(*pid_);
    // Reaps the killed child within 5000 ms so it is gone before its folder is removed.
    platform::process::Wait(*pid_, 5000);
  }
}

std::string TrackerProcess::Output() const { return ReadFile(dir_ / "out"); }

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t TrackerProcess::Count(const std::string& text) const {
  std::istringstream in(Output());
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

SwarmTask::SwarmTask(const std::vector<std::pair<std::string, std::size_t>>& sizes, unsigned seed,
                     std::uint32_t block_size, const std::string& rate, const std::string& tracker)
    : files_(test::MakeFiles(sizes, seed)), block_size_(block_size) {
  nginx_ = std::make_unique<test::LoggedNginx>(www_.path(), "limit_rate " + rate + ";");
  std::string why;
  // When PublishTask fails without a reason, a fixed one is kept so ok() still turns false.
  if (!test::PublishTask(files_, www_.path(), block_size, {nginx_->Url("/task") + "<1>"}, why, {tracker}))
    why_ = why.empty() ? "kestra-seed failed" : why;
}

void SwarmTask::Place(const std::string& dir) const {
  std::vector<std::string> all;
  for (const auto& [name, content] : files_.files) all.push_back(name);
  Place(dir, all);
}

void SwarmTask::Place(const std::string& dir, const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    // Names such as "data/a.pak" hold slashes; everything before the last one is created as
    // folders.
    platform::fs::MakeDirectories(path.substr(0, path.rfind('/')));
    platform::fs::WriteWholeFile(path, files_.files.at(name));
  }
}

std::string SwarmTask::Differences(const std::string& dir) const {
  std::string out;
  for (const auto& [name, content] : files_.files) {
    const std::string got = ReadFile(dir + "/" + name);
    if (got == content) continue;
    if (out.size() < kMaxDifferenceText)
      out += name + ": " + std::to_string(got.size()) + " bytes, wanted " + std::to_string(content.size()) +
             (got.size() == content.size() ? " (same length, other bytes)" : "") + "\n";
  }
  return out;
}

std::vector<std::string> CoreArgs(const std::string& dir, const std::string& url,
                                  const std::vector<std::string>& extra, const std::string& local_ip) {
  std::vector<std::string> args = {"-Dir", dir + "/", "-HttpUrl", url, "-Torrent", "task.torrent",
                                   "-LocalIp", local_ip};
  args.insert(args.end(), kLimits.begin(), kLimits.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::optional<std::uint64_t> AskNumber(test::Core& core, const std::string& selector, const std::string& key) {
  // Only lines after this mark are searched for the answer.
  const std::size_t mark = core.lines().size();
  core.Send("get " + selector);
  if (!core.WaitLine(key + "=", mark, kAnswerWaitMs)) return std::nullopt;
  const auto value = core.Last(key);
  if (!value || value->empty()) return std::nullopt;
  // A value that is not a number yields 0, not nothing.
  return std::strtoull(value->c_str(), nullptr, 10);
}

std::optional<std::uint16_t> ListenPort(test::Core& core) {
  // Retries "get uid" every 50 ms until UserId is positive; each try may wait up to kAnswerWaitMs
  // itself.
  const bool logged_in = test::WaitUntil(
      [&] {
        const std::size_t mark = core.lines().size();
        core.Send("get uid");
        if (!core.WaitLine("UserId=", mark, kAnswerWaitMs)) return false;
        const auto uid = core.Last("UserId");
        return uid && std::strtol(uid->c_str(), nullptr, 10) > 0;
      },
      kLoginWaitMs, 50);
  if (!logged_in) return std::nullopt;
  const auto port = AskNumber(core, "state", "TcpListenPort");
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool Complete(test::Core& core) {
  const std::size_t mark = core.lines().size();
  core.Send("stat");
  if (!core.WaitLine("IncompleteByte=", mark, kAnswerWaitMs)) return false;
  // A missing key yields an empty optional, which never equals "0".
  return core.Last("IncompleteByte") == std::optional<std::string>("0");
}

std::string Tail(const std::string& text, std::size_t bytes) {
  // For example 5000 characters with the default 3000 give "..." and the last 3000.
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

std::optional<std::uint64_t> ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Nothing comes back when the file cannot be opened or has no VmRSS line; strtoull skips the
    // spaces after the six-character key and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace kestra::swarm
