/*
 * Runs nginx as a child process for tests. The constructor checks the binary and root, then tries
 * ports, writing a fresh configuration into its temporary directory on each attempt. Each attempt
 * waits until the pid file shows the socket is bound and the port answers. Quit asks for a
 * graceful exit through a second nginx run against the same prefix and configuration. Stop kills
 * the process; the destructor calls Stop, which does nothing once Quit or a failed start has
 * cleared running_.
 */
#include "tests/support/nginx_server.h"

#include <stdexcept>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "tests/support/server_start.h"

namespace kestra::test {

namespace net = platform::net;

namespace {

constexpr int kStopWaitMs = 5000;

// nginx resolves a relative root against its -p prefix, the temporary directory, so the
// configuration gets an absolute one.
std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  return platform::fs::CurrentDirectory() + "/" + path;
}

}  // namespace

NginxServer::NginxServer(std::string root, NginxOptions options)
    : root_(Absolute(root)), options_(std::move(options)) {
  if (!platform::fs::IsRegularFile(kNginxBinary))
    throw std::runtime_error(std::string("nginx is missing: ") + kNginxBinary +
                             " not found (install the Debian package nginx, see scripts/install-deps)");
  if (!platform::fs::IsDirectory(root_))
    throw std::runtime_error("nginx fixture: root directory " + root_ + " does not exist");
  std::string why;
  // On failure why holds the reason reported for the attempts; the throw adds the last
  // configuration written.
  if (StartOnAFreePort([&](std::uint16_t port, std::string& reason) { return TryStart(port, reason); }, why)) return;
  throw std::runtime_error("nginx did not start on 127.0.0.1: " + why +
                           "\nconfiguration " + config_path() + ":\n" + dir_.Read("nginx.conf"));
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + port_text() + std::string(path);
}

std::string NginxServer::Config(std::uint16_t port) const {
  const std::string d = dir_.path();
  std::string c;
  // No daemon and no master keep nginx as the one process started, so Kill and Wait on pid_ reach
  // the server itself.
  c += "daemon off;\n";
  c += "master_process off;\n";
  c += "worker_processes 1;\n";
  c += "pid " + d + "/nginx.pid;\n";
  c += "error_log " + d + "/error.log warn;\n";
  c += "events { worker_connections 256; }\n";
  c += "http {\n";
  // Every file nginx writes lies under the temporary directory, away from the system's log and
  // temp paths.
  c += "  access_log " + d + "/access.log;\n";
  c += "  client_body_temp_path " + d + "/client_body;\n";
  c += "  proxy_temp_path " + d + "/proxy;\n";
  c += "  fastcgi_temp_path " + d + "/fastcgi;\n";
  c += "  uwsgi_temp_path " + d + "/uwsgi;\n";
  c += "  scgi_temp_path " + d + "/scgi;\n";
  c += "  types { text/plain txt lst ini; text/html html htm; text/xml xml; }\n";
  c += "  default_type application/octet-stream;\n";
  c += "  sendfile on;\n";
  c += "  keepalive_timeout 5;\n";
  if (options_.gzip) {
    c += "  gzip on;\n";
    c += "  gzip_min_length 1;\n";
    c += "  gzip_types *;\n";
    c += "  gzip_http_version 1.0;\n";
  } else {
    c += "  gzip off;\n";
  }
  c += std::string("  chunked_transfer_encoding ") + (options_.chunked ? "on" : "off") + ";\n";
  // Placed before the server block, so a log_format given here (as LoggedNginx does) exists when
  // server_config's access_log names it.
  c += options_.http_config + "\n";
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  c += "    server_name localhost;\n";
  c += "    root " + root_ + ";\n";
  c += options_.server_config + "\n";
  c += "  }\n";
  c += "}\n";
  return c;
}

bool NginxServer::TryStart(std::uint16_t port, std::string& why) {
  dir_.Write("nginx.conf", Config(port));
  // Emptied so ErrorLog shows only this attempt. The old pid file is removed so it cannot pass for
  // readiness.
  dir_.Write("error.log", "");
  platform::fs::RemoveFile(dir_ / "nginx.pid");
  const std::string prefix = dir_.path() + "/";
  // -e sets the error log before the configuration is read, so start-up errors also land there.
  auto pid = platform::process::Start({kNginxBinary, "-p", prefix, "-c", config_path(), "-e",
                                       dir_ / "error.log"});
  if (!pid) {
    why = std::string("cannot start ") + kNginxBinary;
    return false;
  }
  pid_ = *pid;
  running_ = true;
  // The pid file is written once the listening socket is bound, so a
  // connection after it reaches this nginx and not whoever else held the port.
  const ServerStart start =
      WaitForServer(pid_, port, options_.start_timeout_ms, [&] { return dir_.Exists("nginx.pid"); });
  // The process is gone, as when the port was taken, so there is nothing left to stop.
  if (start == ServerStart::kEnded) {
    running_ = false;
    why = "nginx ended at start-up; its error log:\n" + ErrorLog();
    return false;
  }
  if (start == ServerStart::kAnswered) {
    port_ = port;
    return true;
  }
  // Still running but silent: it is killed before the next port is tried.
  why = "port " + std::to_string(port) + " did not answer within " +
        std::to_string(options_.start_timeout_ms) + " ms; error log:\n" + ErrorLog();
  Stop();
  return false;
}

bool NginxServer::Quit(int timeout_ms) {
  if (!running_) return true;
  const std::string prefix = dir_.path() + "/";
  auto signal = platform::process::Start(
      {kNginxBinary, "-p", prefix, "-c", config_path(), "-e", dir_ / "error.log", "-s", "quit"});
  // The signalling run must exit with 0 before the server itself is awaited.
  if (!signal || platform::process::Wait(*signal, kStopWaitMs) != std::optional<int>(0)) return false;
  // No exit code means it is still running; running_ stays true, so the destructor kills it.
  if (!platform::process::Wait(pid_, timeout_ms).has_value()) return false;
  running_ = false;
  return true;
}

void NginxServer::Stop() {
  if (!running_) return;
  platform::process::Kill(pid_);
  // Waiting after the kill reaps the process before running_ is cleared.
  platform::process::Wait(pid_, kStopWaitMs);
  running_ = false;
}

}  // namespace kestra::test
