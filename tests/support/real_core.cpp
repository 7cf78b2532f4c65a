/*
 * Helpers that run the downloader core and kestra-seed for tests. A task is made by writing
 * generated files to a temporary directory and having kestra-seed publish them under a web root. A
 * Core opens a control channel first, starts the downloader with a switch naming that channel's
 * port, and collects every line the core sends into lines_ through Pump. The wait, state and
 * lookup methods all call Pump first and then search that growing list. Start must come before the
 * other members, and the destructor reaps or kills a core still running.
 */
#include "tests/support/real_core.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"

namespace kestra::test {
namespace {

// The key and its separator as they appear in a state line; StateOf reads the number that follows
// them.
const std::string kStateKey = std::string(protocol::kKeyP2PState) + protocol::kKeyValueSeparator;

// The state a line tells, or -1.
int StateOf(const std::string& line) {
  std::size_t p = line.find(kStateKey);
  if (p == std::string::npos) return -1;
  // atoi gives 0 when no digits follow the key, so such a line counts as state 0, not -1.
  return std::atoi(line.c_str() + p + kStateKey.size());
}

}  // namespace

// KESTRA_TEST_CORE_PROGRAM runs another build of the core (to compare builds
// with the same tests).
std::string CoreProgram() {
  const char* other = std::getenv("KESTRA_TEST_CORE_PROGRAM");
  // An empty variable is treated as if it were unset.
  if (other != nullptr && *other != '\0') return other;
  return std::string(KESTRA_BIN_DIR) + "/kestra-downloader";
}

std::string SeedProgram() { return std::string(KESTRA_BIN_DIR) + "/kestra-seed"; }

std::vector<std::string> WithUpdaterLimits(std::vector<std::string> args) {
  const auto add = [&args](const char* name, std::int32_t value) {
    const std::string word = std::string(1, protocol::kSwitchPrefix) + name;
    // Only an exact match of the switch word counts, and the value after it is not checked. For
    // example, when args already hold the download limit switch, only the upload limit pair is
    // appended.
    for (const std::string& arg : args)
      if (arg == word) return;
    args.push_back(word);
    args.push_back(std::to_string(value));
  };
  add(protocol::kParamDownloadLimit, protocol::kUpdaterDownloadLimit);
  add(protocol::kParamUploadLimit, protocol::kUpdaterUploadLimit);
  return args;
}

ProgramRun RunCoreToEnd(const std::vector<std::string>& args, const std::string& work_dir) {
  std::vector<std::string> argv = {CoreProgram()};
  for (std::string& arg : WithUpdaterLimits(args)) argv.push_back(std::move(arg));
  return RunProgram(argv, work_dir);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint64_t TaskFiles::Total() const {
  std::uint64_t n = 0;
  for (const auto& [name, c] : files) n += c.size();
  return n;
}

TaskFiles MakeFiles(const std::vector<std::pair<std::string, std::size_t>>& sizes, unsigned seed) {
  TaskFiles t;
  // Seeds rise in the order of sizes, one per entry. A repeated name keeps the content of its last
  // entry, although its earlier entry still used up a seed. For example, sizes {b, a} with seed 7
  // give b seed 7 and a seed 8.
  for (const auto& [name, size] : sizes) t.files[name] = Content(size, seed++);
  return t;
}

bool PublishTask(const TaskFiles& task, const std::string& web_root, std::uint32_t block_size,
                 const std::vector<std::string>& cdns, std::string& why,
                 const std::vector<std::string>& trackers) {
  TempDir src;
  for (const auto& [name, c] : task.files) src.Write(name, c);
  // The torrent is written as task.torrent under web_root/task. The files come from src, which
  // lives until this function returns.
  std::vector<std::string> argv = {SeedProgram(), "make", "--files", src.path(),
                                   "--block-size", std::to_string(block_size), "--out", web_root + "/task",
                                   "--torrent", "task.torrent"};
  for (const std::string& c : cdns) {
    argv.push_back("--cdn");
    argv.push_back(c);
  }
  for (const std::string& t : trackers) {
    argv.push_back("--tracker");
    argv.push_back(t);
  }
  const ProgramRun run = RunProgram(argv, "");
  if (!run.started) {
    why = "kestra-seed did not start";
    return false;
  }
  // Comparing with an optional holding 0 fails both for a non-zero code and for no code at all, as
  // after a timed-out run.
  if (run.exit_code != std::optional<int>(0)) {
    why = "kestra-seed ended with " + (run.exit_code ? std::to_string(*run.exit_code) : std::string("nothing")) +
          ": " + run.output;
    return false;
  }
  return true;
}

Core::Core(std::string work_dir) : dir_(std::move(work_dir)) {}

Core::~Core() {
  // A core that ended by itself (a test that stopped at a failed wait) still
  // shows its output when its code was a failure.
  if (!ended_) Wait(0);
  // Wait(0) above only polls once. A core still running after it is killed and given 10 s to be
  // reaped.
  if (!ended_) {
    KillHard();
    Wait(10000);
  }
}

bool Core::Start(const std::vector<std::string>& args, const std::string& program) {
  // A new channel is made on each Start, and its port() goes to the core on the command line
  // below.
  channel_ = std::make_unique<interactive::NetworkInteractive>(0);
  if (!channel_->Open()) return false;
  std::vector<std::string> argv = {program.empty() ? CoreProgram() : program};
  for (std::string& arg : WithUpdaterLimits(args)) argv.push_back(std::move(arg));
  argv.push_back(std::string(1, protocol::kSwitchPrefix) + protocol::kParamInteractivePort);
  argv.push_back(std::to_string(channel_->port()));
  platform::process::StartOptions options;
  options.working_directory = dir_;
  options.output_file = output_dir_ / "core-output.txt";
  auto pid = platform::process::Start(argv, options);
  if (!pid) return false;
  pid_ = *pid;
  // Reset for this run, so that Wait reports a failing end unless KillHard is called.
  ended_ = false;
  killed_ = false;
  // Pumps while waiting so that lines sent right after the connection are already in lines_.
  // Returns false after 30 s without a connection.
  return WaitUntil(
      [&] {
        Pump();
        return channel_->connected();
      },
      30000, kCorePollMs);
}

void Core::Send(const std::string& line) { channel_->Write(line + "\n"); }

// Before Start, channel_ is null and nothing is read.
void Core::Pump() {
  std::string line;
  while (channel_ && channel_->ReadLine(line)) lines_.push_back(line);
}

bool Core::WaitMatch(const std::function<bool(const std::string&)>& matches, std::size_t from,
                     int timeout_ms) {
  // Searches from index `from` on every call, so a line that arrived before the wait began still
  // matches.
  auto seen = [&] {
    Pump();
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (matches(lines_[i])) return true;
    }
    return false;
  };
  // A core that has ended sends nothing more.
  WaitUntil([&] { return seen() || !platform::process::IsAlive(pid_); }, timeout_ms, kCorePollMs);
  // Checked once more after the wait, so a line sent just before the core ended, or right at the
  // timeout, still counts.
  return seen();
}

bool Core::WaitLine(const std::string& text, std::size_t from, int timeout_ms) {
  return WaitMatch([&](const std::string& line) { return line.find(text) != std::string::npos; }, from,
                   timeout_ms);
}

bool Core::WaitState(protocol::DownloadState state, int timeout_ms) {
  // Searches from the first line, so a state reported at any time before the call matches at once.
  return WaitMatch([&](const std::string& line) { return StateOf(line) == state; }, 0, timeout_ms);
}

std::vector<int> Core::States() {
  Pump();
  std::vector<int> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const int state = StateOf(lines_[i]);
    if (state < 0) continue;
    // The state inside a "stat" reply (right after its UserId line) is not a change.
    if (i > 0 && lines_[i - 1].find(std::string(protocol::kKeyUserId) + protocol::kKeyValueSeparator) !=
                     std::string::npos)
      continue;
    out.push_back(state);
  }
  return out;
}

std::optional<std::string> Core::Last(const std::string& key) {
  Pump();
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    // Goes from the newest line backwards and returns everything after the first "KEY=" in that
    // line, up to its end.
    std::size_t p = it->find(key + "=");
    if (p != std::string::npos) return it->substr(p + key.size() + 1);
  }
  return std::nullopt;
}

std::optional<int> Core::Wait(int timeout_ms) {
  auto code = platform::process::Wait(pid_, timeout_ms);
  // An empty code means the core is still running; ended_ then stays false, so the destructor
  // still acts on it.
  if (code) ended_ = true;
  Pump();
  if (code && *code != 0 && !killed_) {
    // The end is where a report is; a long log before it is cut.
    constexpr std::size_t kShownBytes = 64 * 1024;
    const std::string output = Output();
    // Keeps the last 64 KiB; for example, with 100 KiB of output the text from byte 36 KiB on is
    // printed.
    const std::size_t from = output.size() > kShownBytes ? output.size() - kShownBytes : 0;
    std::cerr << "The core ended with " << *code << "; the end of its output:\n" << output.substr(from) << "\n";
  }
  return code;
}

std::string Core::Output() const { return ReadFile(output_dir_ / "core-output.txt"); }

void Core::KillHard() {
  // Set first, so the Wait that later reaps the killed core prints nothing.
  killed_ = true;
  // Sends SIGKILL through the kill program and waits up to 10 s for that program alone; the core
  // itself is reaped by a later Wait.
  auto killer = platform::process::Start({"kill", "-KILL", std::to_string(pid_)});
  if (killer) platform::process::Wait(*killer, 10000);
}

}  // namespace kestra::test
