#include "tests/support/postgres_server.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/fs.h"
#include "tests/support/server_start.h"
#include "tests/support/wait_until.h"

namespace kestra::test {

namespace {

constexpr char kPostgresRoot[] = "/usr/lib/postgresql";
constexpr int kStartAttempts = 5;
constexpr int kToolWaitMs = 60000;
constexpr int kStopWaitMs = 30000;

// The bin directory of the newest PostgreSQL installed (Debian's layout:
// /usr/lib/postgresql/VERSION/bin); empty when there is none.
std::string FindBinDirectory() {
  auto entries = platform::fs::ListDirectory(kPostgresRoot);
  if (!entries) return {};
  int best = -1;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int version = std::stoi(name);
    if (version > best && platform::fs::IsRegularFile(std::string(kPostgresRoot) + "/" + name + "/bin/postgres"))
      best = version;
  }
  return best < 0 ? std::string() : std::string(kPostgresRoot) + "/" + std::to_string(best) + "/bin";
}

// Our effective user is root (the first number of /proc/self/status's Uid
// line is the real one, the second the effective one).
bool RunningAsRoot() {
  // Read as a stream: the files of /proc tell no size.
  std::ifstream in("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const std::string line = status.substr(at + 5, status.find('\n', at + 1) - at - 5);
  std::size_t i = 0;
  auto next = [&]() {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t from = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    return line.substr(from, i - from);
  };
  next();
  return next() == "0";
}

// Runs a program to its end; its output goes to the file.
bool RunTool(const std::vector<std::string>& argv, const std::string& dir, const std::string& output) {
  platform::process::StartOptions options;
  options.working_directory = dir;
  options.output_file = output;
  auto pid = platform::process::Start(argv, options);
  return pid && platform::process::Wait(*pid, kToolWaitMs) == std::optional<int>(0);
}

}  // namespace

PostgresServer::PostgresServer(PostgresOptions options) : options_(std::move(options)) {
  bin_dir_ = FindBinDirectory();
  if (bin_dir_.empty())
    throw std::runtime_error(std::string("PostgreSQL is missing: no ") + kPostgresRoot +
                             "/VERSION/bin/postgres (install the Debian package postgresql, see scripts/install-deps)");
  as_nobody_ = RunningAsRoot();
  std::vector<std::string> initdb = {bin_dir_ + "/initdb", "-D", dir_ / "data", "-U", kPostgresUser, "-E", "UTF8",
                                     "--locale=C", "--no-sync", "--auth-local=trust"};
  if (options_.password.empty()) {
    initdb.push_back("--auth-host=trust");
  } else {
    dir_.Write("password", options_.password + "\n");
    initdb.push_back("--pwfile=" + (dir_ / "password"));
    initdb.push_back("--auth-host=scram-sha-256");
  }
  // The server's user owns the folder; root removes it all the same.
  if (as_nobody_ && !RunTool({"chown", "-R", "nobody:nogroup", dir_.path()}, dir_.path(), dir_ / "chown.log"))
    throw std::runtime_error("cannot give " + dir_.path() + " to nobody: " + dir_.Read("chown.log"));
  if (!RunTool(AsServerUser(initdb), dir_.path(), dir_ / "initdb.log"))
    throw std::runtime_error("initdb failed:\n" + dir_.Read("initdb.log"));
  std::string why;
  const auto try_port = [&](std::uint16_t port, std::string& reason) {
    port_ = port;
    return TryStart(reason);
  };
  if (StartOnAFreePort(try_port, why)) return;
  throw std::runtime_error("PostgreSQL did not start on 127.0.0.1: " + why);
}

PostgresServer::~PostgresServer() {
  if (running_ && !Stop()) Kill();
}

std::string PostgresServer::Url(const std::string& dbname) const {
  return std::string("postgresql://") + kPostgresUser + "@127.0.0.1:" + std::to_string(port_) + "/" + dbname;
}

std::vector<std::string> PostgresServer::AsServerUser(std::vector<std::string> argv) const {
  if (!as_nobody_) return argv;
  std::vector<std::string> wrapped = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool PostgresServer::TryStart(std::string& why) {
  // Its own settings on the command line: the port, loopback only, the unix
  // socket beside the data, no waiting for the disk.
  const std::vector<std::string> argv = AsServerUser({bin_dir_ + "/postgres", "-D", dir_ / "data", "-p",
                                                      std::to_string(port_), "-h", "127.0.0.1", "-k", dir_.path(),
                                                      "-c", "fsync=off", "-c", "max_connections=20"});
  platform::process::StartOptions options;
  options.working_directory = dir_.path();
  options.output_file = dir_ / "postgres.log";
  auto pid = platform::process::Start(argv, options);
  if (!pid) {
    why = "cannot start " + bin_dir_ + "/postgres";
    return false;
  }
  pid_ = *pid;
  running_ = true;
  // The server marks its pid file "ready" once it accepts connections, so a
  // connection after that reaches it and not whoever else held the port.
  const ServerStart start = WaitForServer(pid_, port_, options_.start_timeout_ms, [&] {
    return dir_.Read("data/postmaster.pid").find("\nready") != std::string::npos;
  });
  if (start == ServerStart::kAnswered) return true;
  why = start == ServerStart::kEnded ? "it ended at start-up" : "it did not answer in time";
  why += "; its log:\n" + Log();
  if (start == ServerStart::kEnded) {
    WaitEnded();
  } else {
    Kill();
  }
  return false;
}

void PostgresServer::WaitEnded() {
  platform::process::Wait(pid_, kStopWaitMs);
  running_ = false;
}

bool PostgresServer::Stop() {
  if (!running_) return true;
  if (!RunTool(AsServerUser({bin_dir_ + "/pg_ctl", "stop", "-D", dir_ / "data", "-m", "fast", "-w"}), dir_.path(),
               dir_ / "pg_ctl.log"))
    return false;
  WaitEnded();
  return true;
}

bool PostgresServer::Kill() {
  if (!running_) return true;
  platform::process::Kill(pid_);
  WaitEnded();
  // Its sessions end when they notice; the next start waits for none of
  // them (a new server refuses to start while one still holds the memory).
  return true;
}

void PostgresServer::Start() {
  if (running_) return;
  std::string why;
  // A session of the killed server may still hold its shared memory for a
  // moment: the start is tried a few times.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (TryStart(why)) return;
    platform::clock::SleepMs(200);
  }
  throw std::runtime_error("PostgreSQL did not start again on port " + std::to_string(port_) + ": " + why);
}

}  // namespace kestra::test
