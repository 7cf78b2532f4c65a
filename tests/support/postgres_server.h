// A real PostgreSQL server for tests: a cluster made by initdb in its own
// temporary directory, listening on a free port of 127.0.0.1 and on a unix
// socket in that directory, with its own configuration; stopped by the
// destructor, which removes the directory.
//
// PostgreSQL refuses to run as root. Run by root (as in CI), initdb and the
// server run as the unprivileged user nobody (setpriv), with the directory
// given to that user; run by anyone else, they run as that user.
//
// The constructor throws std::runtime_error with a clear message when the
// PostgreSQL programs are missing or the server does not come up.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

// The superuser initdb makes.
inline constexpr char kPostgresUser[] = "kestra";

struct PostgresOptions {
  // When set, connections over TCP must give this password for kPostgresUser
  // (scram-sha-256); without it every local connection is trusted.
  std::string password;
  int start_timeout_ms = 30000;
};

class PostgresServer {
 public:
  explicit PostgresServer(PostgresOptions options = {});
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "postgresql://kestra@127.0.0.1:PORT/DBNAME" (initdb makes "postgres").
  std::string Url(const std::string& dbname = "postgres") const;

  // A fast shutdown: sessions are ended, the data stays. True once the
  // server has exited.
  bool Stop();
  // The server killed at once, as by a crash (SIGKILL); it recovers at the
  // next start.
  bool Kill();
  // Starts it again on the same port and data; throws when it does not come up.
  void Start();
  bool running() const { return running_; }

  std::string Log() const { return dir_.Read("postgres.log"); }

 private:
  // The command, run as the user PostgreSQL accepts.
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;
  bool TryStart(std::string& why);
  void WaitEnded();

  PostgresOptions options_;
  TempDir dir_;
  std::string bin_dir_;
  bool as_nobody_ = false;
  std::uint16_t port_ = 0;
  platform::process::Pid pid_ = 0;
  bool running_ = false;
};

}  // namespace kestra::test
