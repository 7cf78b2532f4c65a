// The web servers a studio may put its patch packages on, each started for a
// test on a free port of 127.0.0.1 with a configuration and logs of its own
// in a temporary directory, serving the files of a given root directory;
// stopped by the destructor.
//
// Available() says when a server's program is missing (the test then skips
// with that reason); the constructor throws std::runtime_error when the
// server does not come up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

class NginxServer;

enum class WebServerKind { kNginx, kLighttpd, kApache, kBusybox, kPython };

// Every kind, in a fixed order (for test tables).
const std::vector<WebServerKind>& AllWebServerKinds();
// "nginx", "lighttpd", "apache", "busybox", "python".
std::string WebServerName(WebServerKind kind);
// Test names and messages show the name.
inline void PrintTo(WebServerKind kind, std::ostream* out) { *out << WebServerName(kind); }
// Nothing when the server's program is installed, else why it cannot run.
std::optional<std::string> WebServerMissing(WebServerKind kind);

class WebServer {
 public:
  WebServer(WebServerKind kind, std::string root);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  WebServerKind kind() const { return kind_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path
  std::string Url(std::string_view path) const;
  // The server's request log (access log, or what it prints per request).
  std::string Log() const;
  // GET requests logged so far whose target contains the text.
  std::size_t GetsOf(std::string_view text) const;

 private:
  std::vector<std::string> Command(std::uint16_t port);
  void OpenToServerUser();
  bool TryStart(std::uint16_t port, std::string& why);
  void Stop();

  WebServerKind kind_;
  std::string root_;
  TempDir dir_;
  std::unique_ptr<NginxServer> nginx_;
  std::uint16_t port_ = 0;
  platform::process::Pid pid_ = 0;
  bool running_ = false;
};

}  // namespace kestra::test
