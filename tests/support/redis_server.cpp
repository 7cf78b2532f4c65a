/*
 * Runs a private redis-server for tests. The constructor has StartOnAFreePort choose the port, and
 * each attempt writes a fresh configuration into the temporary directory and starts the server
 * with it. TryStart counts a start as done when the server's log gains a ready line beyond the
 * text it held before. Kill stops the process, and Restart starts it again with the same port and
 * directory, so its append-only file is loaded again.
 */
#include "tests/support/redis_server.h"

#include <stdexcept>
#include <utility>

#include "platform/fs.h"
#include "tests/support/server_start.h"

namespace kestra::test {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopWaitMs = 5000;

}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
  if (!platform::fs::IsRegularFile(kRedisServerBinary))
    throw std::runtime_error(std::string("redis-server is missing: ") + kRedisServerBinary +
                             " not found (install the Debian package redis-server, see scripts/install-deps)");
  std::string why;
  const auto try_port = [&](std::uint16_t port, std::string& reason) {
    // port_ is set before each attempt, so TryStart writes the port being tried into the
    // configuration.
    port_ = port;
    return TryStart(reason);
  };
  if (StartOnAFreePort(try_port, why)) return;
  throw std::runtime_error("redis-server did not start on 127.0.0.1: " + why);
}

RedisServer::~RedisServer() { Kill(); }

std::string RedisServer::Url(int db) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + (db != 0 ? "/" + std::to_string(db) : "");
}

bool RedisServer::TryStart(std::string& why) {
  const std::string d = dir_.path();
  std::string c;
  c += "bind 127.0.0.1\n";
  c += "port " + std::to_string(port_) + "\n";
  c += "dir " + d + "\n";
  c += "daemonize no\n";
  c += "logfile " + d + "/redis.log\n";
  // An empty save line turns off snapshots, leaving the append-only file as the only store of the
  // data.
  c += "save \"\"\n";
  c += "appendonly yes\n";
  c += "appendfsync always\n";
  c += "databases 16\n";
  if (!password_.empty()) c += "requirepass " + password_ + "\n";
  dir_.Write("redis.conf", c);
  // The same log file is appended to across starts. Only text past this point can show that this
  // start is ready; otherwise an earlier start's ready line would match at once.
  const std::string log_before = Log();
  auto pid = platform::process::Start({kRedisServerBinary, dir_ / "redis.conf"});
  if (!pid) {
    why = std::string("cannot start ") + kRedisServerBinary;
    return false;
  }
  pid_ = *pid;
  running_ = true;
  // The line comes once the append-only file is loaded and the port bound.
  const ServerStart start = WaitForServer(pid_, port_, kStartTimeoutMs, [&] {
    const std::string log = Log();
    return log.size() > log_before.size() &&
           log.find("Ready to accept connections", log_before.size()) != std::string::npos;
  });
  if (start == ServerStart::kAnswered) return true;
  why = start == ServerStart::kEnded ? "redis-server ended at start-up; its log:\n" + Log()
                                     : "no answer within the start time; its log:\n" + Log();
  // A server that did not answer is killed, so the next attempt or the caller finds no process of
  // it left.
  Kill();
  return false;
}

void RedisServer::Kill() {
  // Keeps a pid from being killed twice, since the destructor calls Kill even after an explicit
  // Kill.
  if (!running_) return;
  platform::process::Kill(pid_);
  platform::process::Wait(pid_, kStopWaitMs);
  running_ = false;
}

void RedisServer::Restart() {
  Kill();
  std::string why;
  if (!TryStart(why)) throw std::runtime_error("redis-server did not start again: " + why);
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kRedisCliBinary, "-h", "127.0.0.1", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::StartOptions options;
  options.output_file = dir_ / "cli.out";
  // From the environment, so that no command line shows it.
  if (!password_.empty()) options.environment.push_back("REDISCLI_AUTH=" + password_);
  auto pid = platform::process::Start(argv, options);
  // A failed start, a run longer than 5 s and a non-zero exit each give the empty string.
  if (!pid || platform::process::Wait(*pid, kStopWaitMs) != std::optional<int>(0)) return "";
  return dir_.Read("cli.out");
}

}  // namespace kestra::test
