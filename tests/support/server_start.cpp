/*
 * Helpers for tests that start a server. They pick a loopback port by letting the system choose
 * one, retry a start on fresh ports, and poll until the started process answers, dies or runs out
 * of time.
 */
#include "tests/support/server_start.h"

#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/wait_until.h"

namespace kestra::test {

std::uint16_t FreeLoopbackPort() {
  namespace net = platform::net;
  net::Socket probe;
  // Binding port 0 makes the system pick an unused port, which LocalAddress reports; a return of 0
  // means none was found.
  if (!probe.OpenTcp() || !probe.Bind(net::Address{net::kLoopbackIpv4, 0})) return 0;
  auto local = probe.LocalAddress();
  return local ? local->port : 0;
}

bool StartOnAFreePort(const std::function<bool(std::uint16_t port, std::string& why)>& try_start, std::string& why) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort();
    if (port == 0) {
      why = "no free loopback port";
      continue;
    }
    if (try_start(port, why)) return true;
  }
  return false;
}

ServerStart WaitForServer(platform::process::Pid pid, std::uint16_t port, int timeout_ms, const std::function<bool()>& ready) {
  namespace net = platform::net;
  bool ended = false;
  const bool answered = WaitUntil(
      [&] {
        // A process that ended stops the wait at once and is reported as kEnded, even when a
        // connection would have succeeded.
        if (!platform::process::IsAlive(pid)) {
          ended = true;
          return true;
        }
        if (ready && !ready()) return false;
        net::Socket probe = net::ConnectTcp(net::Address{net::kLoopbackIpv4, port}, 200);
        return probe.IsOpen() && platform::process::IsAlive(pid);
      },
      timeout_ms, 20);
  if (ended) return ServerStart::kEnded;
  return answered ? ServerStart::kAnswered : ServerStart::kSilent;
}

}  // namespace kestra::test
