/*
 * Runs one of several web servers as a child process serving a given root directory on a loopback
 * port, for tests that need real HTTP. Nginx is handed to NginxServer. The others get a command in
 * dir_, plus a configuration file for lighttpd and apache, and are started through
 * StartOnAFreePort and TryStart until one port answers. Logs are read back from dir_ so GetsOf can
 * count the GET requests a test caused. Stop, also run by the destructor, kills a running child.
 */
#include "tests/support/web_server.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/net.h"
#include "tests/support/nginx_server.h"
#include "tests/support/server_start.h"

namespace kestra::test {

namespace net = platform::net;

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopWaitMs = 5000;

constexpr char kLighttpd[] = "/usr/sbin/lighttpd";
constexpr char kApache[] = "/usr/sbin/apache2";
constexpr char kApacheModules[] = "/usr/lib/apache2/modules";
constexpr char kBusybox[] = "/usr/bin/busybox";
constexpr char kPython[] = "python3";

std::string Absolute(const std::string& path) {
  // Roots are made absolute because they end up in the servers' command lines and configuration
  // files.
  if (path.starts_with('/')) return path;
  return platform::fs::CurrentDirectory() + "/" + path;
}

// python3 is found through PATH; the others have fixed Debian paths.
std::optional<std::string> FoundInPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  std::size_t at = 0;
  // The test at <= size lets the entry after the last colon be tried, and end > at skips empty
  // entries. PATH "/a::/b" tries /a, skips the empty one, then tries /b; an unset PATH tries
  // nothing.
  while (at <= path.size()) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(at, end - at) + "/" + name;
    if (end > at && platform::fs::IsRegularFile(candidate)) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<WebServerKind>& AllWebServerKinds() {
  static const std::vector<WebServerKind> kinds = {WebServerKind::kNginx, WebServerKind::kLighttpd,
                                                   WebServerKind::kApache, WebServerKind::kBusybox,
                                                   WebServerKind::kPython};
  return kinds;
}

std::string WebServerName(WebServerKind kind) {
  switch (kind) {
    case WebServerKind::kNginx: return "nginx";
    case WebServerKind::kLighttpd: return "lighttpd";
    case WebServerKind::kApache: return "apache";
    case WebServerKind::kBusybox: return "busybox";
    case WebServerKind::kPython: return "python";
  }
  // Reached only for a value outside the listed kinds.
  return "unknown";
}

std::optional<std::string> WebServerMissing(WebServerKind kind) {
  auto need = [](const char* path, const char* package) -> std::optional<std::string> {
    if (platform::fs::IsRegularFile(path)) return std::nullopt;
    return std::string(path) + " not found (install the Debian package " + package + ", see scripts/install-deps)";
  };
  switch (kind) {
    case WebServerKind::kNginx: return need(kNginxBinary, "nginx");
    case WebServerKind::kLighttpd: return need(kLighttpd, "lighttpd");
    case WebServerKind::kApache: return need(kApache, "apache2");
    case WebServerKind::kBusybox: return need(kBusybox, "busybox");
    case WebServerKind::kPython:
      if (FoundInPath(kPython)) return std::nullopt;
      return std::string("python3 not found in PATH");
  }
  return std::string("unknown server");
}

WebServer::WebServer(WebServerKind kind, std::string root) : kind_(kind), root_(Absolute(root)) {
  // A missing program or root ends construction with an exception carrying the reason.
  if (auto missing = WebServerMissing(kind)) throw std::runtime_error(*missing);
  if (!platform::fs::IsDirectory(root_))
    throw std::runtime_error(WebServerName(kind) + " fixture: root directory " + root_ + " does not exist");
  if (kind == WebServerKind::kNginx) {
    // Nginx is started and stopped by NginxServer, which also picks the port.
    nginx_ = std::make_unique<NginxServer>(root_);
    port_ = nginx_->port();
    return;
  }
  // The root must be opened before apache starts, because its worker user reads the files.
  if (kind == WebServerKind::kApache) OpenToServerUser();
  std::string why;
  if (StartOnAFreePort([&](std::uint16_t port, std::string& reason) { return TryStart(port, reason); }, why)) return;
  throw std::runtime_error(WebServerName(kind) + " did not start on 127.0.0.1: " + why);
}

WebServer::~WebServer() { Stop(); }

void WebServer::OpenToServerUser() {
  // Started as root, apache serves as the user of its configuration, who
  // must be able to reach and read the root (temporary folders are private).
  std::vector<std::string> argv = {"chmod", "a+x"};
  // Collects every ancestor directory of root_: for /tmp/x/root that is /tmp and /tmp/x. Starting
  // the search at 1 skips the empty prefix before the leading slash.
  for (std::size_t at = root_.find('/', 1); at != std::string::npos; at = root_.find('/', at + 1))
    argv.push_back(root_.substr(0, at));
  auto run = [](const std::vector<std::string>& command) {
    if (auto pid = platform::process::Start(command)) platform::process::Wait(*pid, kStopWaitMs);
  };
  // A root directly under / has no ancestor to open, which leaves argv with only the command.
  if (argv.size() > 2) run(argv);
  // X adds search permission to directories (and to files already executable by someone), so
  // served files become readable without becoming executable.
  run({"chmod", "-R", "a+rX", root_});
}

std::string WebServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string WebServer::Log() const {
  if (nginx_) return nginx_->AccessLog();
  switch (kind_) {
    case WebServerKind::kLighttpd:
    case WebServerKind::kApache: return dir_.Read("access.log");
    default: return dir_.Read("output.log");
  }
}

std::size_t WebServer::GetsOf(std::string_view text) const {
  const std::string log = Log();
  std::size_t count = 0, at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    // Every server logs the request line ("GET /path HTTP/1.1"); busybox
    // logs the path alone after "url:".
    const bool get = line.find("\"GET ") != std::string_view::npos || line.find("url:") != std::string_view::npos;
    // A last line without a newline is counted too, since end falls back to the log's size.
    if (get && line.find(text) != std::string_view::npos) ++count;
    at = end + 1;
  }
  return count;
}

std::vector<std::string> WebServer::Command(std::uint16_t port) {
  const std::string d = dir_.path();
  const std::string p = std::to_string(port);
  switch (kind_) {
    case WebServerKind::kLighttpd: {
      std::string c;
      c += "server.document-root = \"" + root_ + "\"\n";
      c += "server.bind = \"127.0.0.1\"\n";
      c += "server.port = " + p + "\n";
      c += "server.errorlog = \"" + d + "/error.log\"\n";
      c += "server.pid-file = \"" + d + "/server.pid\"\n";
      c += "server.modules = (\"mod_accesslog\")\n";
      // Through a pipe: lighttpd holds a log file's lines back for a while.
      c += "accesslog.filename = \"|/bin/cat >> " + d + "/access.log\"\n";
      // Logs status, bytes, request line and Range header; the quoted request line is what GetsOf
      // looks for.
      c += "accesslog.format = \"%s %b \\\"%r\\\" \\\"%{Range}i\\\"\"\n";
      dir_.Write("lighttpd.conf", c);
      // -D keeps lighttpd in the foreground, so the started pid is the server itself and Kill
      // stops it.
      return {kLighttpd, "-D", "-f", d + "/lighttpd.conf"};
    }
    case WebServerKind::kApache: {
      std::string c;
      c += "ServerRoot \"" + d + "\"\n";
      c += "LoadModule mpm_prefork_module " + std::string(kApacheModules) + "/mod_mpm_prefork.so\n";
      c += "LoadModule authz_core_module " + std::string(kApacheModules) + "/mod_authz_core.so\n";
      c += "Listen 127.0.0.1:" + p + "\n";
      c += "ServerName 127.0.0.1\n";
      // Only in effect when started as root: the served files must then be
      // readable by this user.
      c += "User www-data\nGroup www-data\n";
      c += "PidFile " + d + "/server.pid\n";
      c += "DefaultRuntimeDir " + d + "\n";
      c += "ErrorLog " + d + "/error.log\n";
      c += "LogFormat \"%>s %B \\\"%r\\\" \\\"%{Range}i\\\"\" plain\n";
      c += "CustomLog " + d + "/access.log plain\n";
      c += "DocumentRoot \"" + root_ + "\"\n";
      c += "<Directory \"" + root_ + "\">\n  Require all granted\n</Directory>\n";
      dir_.Write("apache2.conf", c);
      // -X runs apache as one process in the foreground, for the same reason.
      return {kApache, "-X", "-d", d, "-f", d + "/apache2.conf"};
    }
    case WebServerKind::kBusybox:
      // -f keeps busybox httpd in the foreground, and -vv makes it log each request to its output,
      // which Log reads.
      return {kBusybox, "httpd", "-f", "-vv", "-p", "127.0.0.1:" + p, "-h", root_};
    case WebServerKind::kPython:
      // -u turns off Python's output buffering, so logged requests reach output.log at once.
      return {kPython, "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root_, p};
    case WebServerKind::kNginx: break;
  }
  // Nginx has no command here; it is started through NginxServer.
  return {};
}

bool WebServer::TryStart(std::uint16_t port, std::string& why) {
  platform::process::StartOptions options;
  options.output_file = dir_ / "output.log";
  auto pid = platform::process::Start(Command(port), options);
  if (!pid) {
    why = "cannot start " + WebServerName(kind_);
    return false;
  }
  pid_ = *pid;
  // running_ is set before the wait, so a server that stays silent can still be killed by Stop.
  running_ = true;
  const ServerStart start = WaitForServer(pid_, port, kStartTimeoutMs);
  const std::string logs = "\noutput:\n" + dir_.Read("output.log") + "\nerror log:\n" + dir_.Read("error.log");
  if (start == ServerStart::kEnded) {
    // An ended process needs no kill, so Stop is bypassed.
    running_ = false;
    why = "it ended at start-up" + logs;
    return false;
  }
  if (start == ServerStart::kAnswered) {
    port_ = port;
    return true;
  }
  why = "port " + std::to_string(port) + " did not answer" + logs;
  // The silent process is killed, so the next attempt starts on a fresh port without it.
  Stop();
  return false;
}

void WebServer::Stop() {
  // running_ lets Stop run any number of times while killing only once.
  if (!running_) return;
  platform::process::Kill(pid_);
  platform::process::Wait(pid_, kStopWaitMs);
  running_ = false;
}

}  // namespace kestra::test
