// A real redis-server for tests: started on a free port of 127.0.0.1 with a
// configuration of its own in a temporary directory, writing every change
// to its append-only file before it answers (appendonly yes, appendfsync
// always), so that a server killed and started again has lost nothing it
// acknowledged. Stopped by the destructor.
//
// The constructor throws std::runtime_error with a clear message when
// redis-server is missing or does not come up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

inline constexpr char kRedisServerBinary[] = "/usr/bin/redis-server";
inline constexpr char kRedisCliBinary[] = "/usr/bin/redis-cli";

class RedisServer {
 public:
  // password: when not empty, the server refuses clients that do not give it.
  explicit RedisServer(std::string password = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "redis://127.0.0.1:PORT", with "/DB" when db is not 0.
  std::string Url(int db = 0) const;
  bool running() const { return running_; }

  // Kills the server at once (no shutdown, no last save).
  void Kill();
  // Starts it again on the same port and data; throws when it does not come up.
  void Restart();
  // Runs redis-cli against the server (with the password); its output.
  std::string Cli(const std::vector<std::string>& args) const;
  std::string Log() const { return dir_.Read("redis.log"); }

 private:
  bool TryStart(std::string& why);

  TempDir dir_;
  std::string password_;
  std::uint16_t port_ = 0;
  platform::process::Pid pid_ = 0;
  bool running_ = false;
};

}  // namespace kestra::test
