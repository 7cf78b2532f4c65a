// The latency relay as a program, for benchmarks:
//   kestra_latency_relay TARGET_PORT ONE_WAY_DELAY_MS CUT_EVERY_MS
// prints "PORT n" once it listens on 127.0.0.1:n and relays until its
// standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/latency_relay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TARGET_PORT ONE_WAY_DELAY_MS CUT_EVERY_MS\n", argv[0]);
    return 2;
  }
  const long target = std::strtol(argv[1], nullptr, 10);
  const long delay = std::strtol(argv[2], nullptr, 10);
  const long cut = std::strtol(argv[3], nullptr, 10);
  if (target <= 0 || target > 65535 || delay < 0 || delay > 10000 || cut < 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  kestra::test::LatencyRelay relay(static_cast<std::uint16_t>(target), static_cast<int>(delay),
                                   static_cast<int>(cut));
  std::printf("PORT %u\n", static_cast<unsigned>(relay.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
