// The reference of the tracker benchmark: a UDP server that sends every
// datagram back to its sender, with the same socket calls and the same wait
// as kestra-tracker's loop, and one line per datagram written as the
// tracker writes its own. What it costs per round trip is the floor of what
// any tracker on this machine can cost.
//
//   kestra-bench-udp-echo IP   (port chosen by the system; prints "listening on IP:PORT")
#include <cstdio>
#include <string_view>

#include "platform/net.h"

namespace pn = platform::net;

int main(int argc, char** argv) {
  if (argc != 2 || !pn::IsDottedIpv4(argv[1])) {
    std::fputs("usage: kestra-bench-udp-echo IP\n", stderr);
    return 2;
  }
  pn::Socket socket;
  if (!socket.OpenUdp() || !socket.SetNonBlocking(true) ||
      !socket.Bind(pn::Address{*pn::ParseIpv4(argv[1]), 0})) {
    std::fputs("kestra-bench-udp-echo: cannot bind\n", stderr);
    return 1;
  }
  std::printf("listening on %s\n", socket.LocalAddress()->ToString().c_str());
  std::fflush(stdout);
  char buffer[513];
  for (;;) {
    if (socket.Wait(pn::kReadable, 200000) < 0) return 1;
    for (;;) {
      pn::Address from;
      const std::int64_t n = socket.RecvFrom(buffer, sizeof buffer, &from);
      if (n < 0) break;
      std::printf("recv %lld from %s\n", static_cast<long long>(n), from.ToString().c_str());
      std::fflush(stdout);
      socket.SendTo(buffer, static_cast<std::size_t>(n), from);
    }
  }
}
