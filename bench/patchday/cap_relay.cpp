// The CDN of the patch day benchmark: nginx behind one relay whose whole
// egress is capped.
//   kestra-bench-cap-relay LISTEN_IP TARGET_PORT BYTES_PER_SECOND
// prints "PORT n" once it listens on LISTEN_IP:n, relays to
// 127.0.0.1:TARGET_PORT until its standard input closes, then prints
// "SENT bytes connections": the server bytes delivered to clients.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/net.h"
#include "tests/support/egress_cap_relay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN_IP TARGET_PORT BYTES_PER_SECOND\n", argv[0]);
    return 2;
  }
  const auto ip = platform::net::ParseIpv4(argv[1]);
  const auto target = platform::net::ParsePort(argv[2]);
  const long long rate = std::strtoll(argv[3], nullptr, 10);
  if (!ip || !platform::net::IsLoopbackIp(*ip) || !target || *target == 0 || rate <= 0) {
    std::fprintf(stderr, "bad arguments (the relay listens on 127.0.0.0/8 only)\n");
    return 2;
  }
  std::uint64_t sent = 0;
  int connections = 0;
  {
    kestra::test::EgressCapRelay relay(*ip, *target, static_cast<std::uint64_t>(rate));
    std::printf("PORT %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    sent = relay.bytes_to_clients();
    connections = relay.connections();
  }
  std::printf("SENT %llu %d\n", static_cast<unsigned long long>(sent), connections);
  return 0;
}
