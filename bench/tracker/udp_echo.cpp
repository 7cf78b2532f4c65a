// The reference of the tracker benchmark: a UDP server that sends every
// datagram back to its sender and does nothing else, taking and sending
// them in batches (one system call for up to kMaxBatch datagrams). What it
// answers per second on one core is the limit of any tracker on this
// machine.
//
//   kestra-bench-udp-echo IP   (port chosen by the system; prints "listening on IP:PORT")
#include <cstdio>
#include <string_view>

#include "platform/net.h"
#include "platform/udp_batch.h"
#include "tools/tracker/limits.h"

namespace pn = platform::net;

namespace {
constexpr std::size_t kDatagramBytes = 513;  // one more than a tracker datagram: a longer one is cut
}  // namespace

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
  // The tracker's own buffer, so that a burst that the tracker would hold
  // is not lost here: the reference must not lose what ours keeps.
  (void)socket.SetReceiveBuffer(kestra::tracker::kReceiveBufferBytes);
  std::printf("listening on %s\n", socket.LocalAddress()->ToString().c_str());
  std::fflush(stdout);
  static char buffers[pn::kMaxBatch][kDatagramBytes];
  pn::Datagram batch[pn::kMaxBatch];
  for (;;) {
    if (socket.Wait(pn::kReadable, 200000) < 0) return 1;
    for (;;) {
      for (std::size_t i = 0; i < pn::kMaxBatch; ++i) batch[i] = {buffers[i], kDatagramBytes, 0, {}};
      const int n = pn::ReceiveBatch(socket, batch);
      if (n <= 0) break;
      // Each datagram goes back to its sender as it came.
      pn::SendBatch(socket, {batch, static_cast<std::size_t>(n)});
      if (n < static_cast<int>(pn::kMaxBatch)) break;
    }
  }
}
