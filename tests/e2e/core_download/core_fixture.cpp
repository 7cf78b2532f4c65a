/*
 * Test helpers for the end-to-end core tests: repeatable file contents, polling, nginx servers
 * whose access log records each request's URI and body bytes, task publishing through kestra-seed,
 * and a Core that runs the downloader as a child and talks to it over a control channel. Core
 * gathers every line the child sends into lines_ through Pump, and WaitLine, States and Last all
 * read that list. Start must succeed before Send or any wait; Wait or the destructor ends the
 * child.
 */
#include "tests/e2e/core_download/core_fixture.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/clock.h"
#include "platform/process.h"

namespace kestra::e2e {

// Each 64-bit draw fills eight bytes, low byte first, and the tail under eight bytes takes one
// draw per byte, so a given size and seed always give the same bytes.
std::string Content(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    for (int k = 0; k < 8; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  for (; i < size; ++i) s[i] = static_cast<char>(gen());
  return s;
}

// done is checked before the deadline, so a condition already true returns true even with a
// timeout of 0; otherwise it is polled every 20 ms.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const std::uint64_t end = platform::clock::SteadyMs() + static_cast<std::uint64_t>(timeout_ms);
  while (!done()) {
    if (platform::clock::SteadyMs() > end) return false;
    platform::clock::SleepMs(20);
  }
  return true;
}

// A file that cannot be opened reads as an empty string rather than failing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

LoggedNginx::LoggedNginx(const std::string& root, const std::string& extra) {
  test::NginxOptions o;
  // Four space-separated fields per request, which Lines reads back in this order; a request
  // without a Range header logs "-" there.
  o.http_config = "log_format ranges '$status $uri $http_range $body_bytes_sent';";
  o.server_config = "access_log " + (logs_ / "ranges.log") + " ranges;\n" + extra;
  server_ = std::make_unique<test::NginxServer>(root, o);
}

std::vector<LoggedNginx::Line> LoggedNginx::Lines() const {
  std::vector<Line> out;
  std::istringstream in(logs_.Read("ranges.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Line l;
    // Fields split on whitespace, so each logged value must hold no space for the later fields to
    // line up.
    f >> l.status >> l.uri >> l.range >> l.bytes;
    out.push_back(l);
  }
  return out;
}

std::uint64_t LoggedNginx::BytesUnder(const std::string& prefix) const {
  std::uint64_t n = 0;
  for (const Line& l : Lines()) {
    // A plain prefix match on the URI, summing body bytes, so a block asked for twice is counted
    // twice.
    if (l.uri.compare(0, prefix.size(), prefix) == 0) n += l.bytes;
  }
  return n;
}

std::uint64_t TaskFiles::Total() const {
  std::uint64_t n = 0;
  for (const auto& [name, c] : files) n += c.size();
  return n;
}

TaskFiles MakeFiles(const std::vector<std::pair<std::string, std::size_t>>& sizes, unsigned seed) {
  TaskFiles t;
  // Each file gets its own seed, counting up from seed in the order given, so files of equal size
  // still differ.
  for (const auto& [name, size] : sizes) t.files[name] = Content(size, seed++);
  return t;
}

bool PublishTask(const TaskFiles& task, const std::string& web_root, std::uint32_t block_size,
                 const std::vector<std::string>& cdns, std::string& why,
                 const std::vector<std::string>& trackers) {
  test::TempDir src;
  for (const auto& [name, c] : task.files) src.Write(name, c);
  // The task is written under web_root/task, the path the tests serve as Url("/task").
  std::vector<std::string> argv = {std::string(KESTRA_BIN_DIR) + "/kestra-seed", "make", "--files", src.path(),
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
  auto pid = platform::process::Start(argv);
  if (!pid) {
    why = "kestra-seed did not start";
    return false;
  }
  auto code = platform::process::Wait(*pid, 120000);
  // Both a timeout (no code) and a nonzero exit fail, and why tells which.
  if (code != std::optional<int>(0)) {
    why = "kestra-seed ended with " + (code ? std::to_string(*code) : std::string("nothing"));
    return false;
  }
  return true;
}

Core::Core(std::string work_dir) : dir_(std::move(work_dir)) {}

Core::~Core() {
  // ended_ is set only by a Wait that saw the exit, so a child still running here is killed and
  // reaped.
  if (!ended_) {
    KillHard();
    Wait(10000);
  }
}

bool Core::Start(const std::vector<std::string>& args) {
  channel_ = std::make_unique<interactive::NetworkInteractive>(0);
  if (!channel_->Open()) return false;
  // KESTRA_TEST_CORE_PROGRAM runs another build of the core (to compare
  // builds with the same tests).
  const char* other = std::getenv("KESTRA_TEST_CORE_PROGRAM");
  // An empty variable counts as unset.
  std::vector<std::string> argv = {other != nullptr && *other != '\0' ? std::string(other)
                                                                       : std::string(KESTRA_BIN_DIR) + "/kestra-downloader"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The port of the channel opened above, so the child connects back to this test.
  argv.push_back("-InteractivePort");
  argv.push_back(std::to_string(channel_->port()));
  platform::process::StartOptions options;
  options.working_directory = dir_;
  auto pid = platform::process::Start(argv, options);
  if (!pid) return false;
  pid_ = *pid;
  ended_ = false;
  // Start succeeds only once the child has connected within 30 s; lines it sends meanwhile are
  // already kept.
  return WaitUntil(
      [&] {
        Pump();
        return channel_->connected();
      },
      30000);
}

void Core::Send(const std::string& line) { channel_->Write(line + "\n"); }

void Core::Pump() {
  std::string line;
  while (channel_ && channel_->ReadLine(line)) lines_.push_back(line);
}

// Only lines from index from on are searched, so callers take lines().size() before sending to
// skip earlier replies.
bool Core::WaitLine(const std::string& text, std::size_t from, int timeout_ms) {
  const std::uint64_t end = platform::clock::SteadyMs() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    Pump();
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return true;
    }
    // A core that has ended sends nothing more.
    if (!platform::process::IsAlive(pid_) || platform::clock::SteadyMs() > end) {
      // One more Pump catches lines sent just before the exit or the deadline.
      Pump();
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) return true;
      }
      return false;
    }
    platform::clock::SleepMs(20);
  }
}

std::vector<int> Core::States() {
  Pump();
  std::vector<int> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::size_t p = lines_[i].find("P2PState=");
    if (p == std::string::npos) continue;
    // The state inside a "stat" reply (right after its UserId line) is not a change.
    if (i > 0 && lines_[i - 1].find("UserId=") != std::string::npos) continue;
    // 9 is the length of "P2PState=", so atoi reads the number after it.
    out.push_back(std::atoi(lines_[i].c_str() + p + 9));
  }
  return out;
}

std::optional<std::string> Core::Last(const std::string& key) {
  Pump();
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    // Newest line first, so a key repeated in later replies gives its latest value.
    std::size_t p = it->find(key + "=");
    if (p != std::string::npos) return it->substr(p + key.size() + 1);
  }
  return std::nullopt;
}

std::optional<int> Core::Wait(int timeout_ms) {
  auto code = platform::process::Wait(pid_, timeout_ms);
  // A timeout leaves ended_ false, so the destructor still kills the child.
  if (code) ended_ = true;
  Pump();
  return code;
}

void Core::KillHard() {
  // SIGKILL gives the core no chance to save state; the tests then expect Wait to report 128 + 9.
  auto killer = platform::process::Start({"kill", "-KILL", std::to_string(pid_)});
  if (killer) platform::process::Wait(*killer, 10000);
}

}  // namespace kestra::e2e
