// The CDN relay of the patch day benchmark: one token bucket caps what the
// server sends summed over every connection, and every byte arrives intact.
#include "tests/support/egress_cap_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {
namespace {

namespace net = platform::net;

struct Step {
  std::uint64_t bytes;
  std::uint64_t at_us;
  std::uint64_t wait_us;
};

struct BucketCase {
  const char* name;
  std::uint64_t rate;
  std::uint64_t burst;
  std::vector<Step> steps;
};

TEST(TokenBucket, ChargesEveryTakerAndTellsTheWait) {
  const std::vector<BucketCase> cases = {
      {"the burst goes at once", 1000000, 4000, {{4000, 0, 0}}},
      {"beyond the burst waits for the rate", 1000000, 4000, {{4000, 0, 0}, {1000, 0, 1000}}},
      {"takers queue: the second waits for the first's bytes too",
       1000000, 0, {{2000, 10, 2000}, {2000, 10, 4000}}},
      {"time refills the level", 1000000, 4000, {{4000, 0, 0}, {3000, 3000, 0}, {1000, 3000, 1000}}},
      {"the level never exceeds the burst after a quiet spell",
       1000000, 4000, {{4000, 0, 0}, {8000, 1000000, 4000}}},
      {"a slow rate", 1000, 0, {{1, 0, 1000}, {1, 500, 1500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.rate, c.burst);
    for (const auto& s : c.steps) EXPECT_EQ(bucket.Reserve(s.bytes, s.at_us), s.wait_us);
  }
}

// Fetches path over HTTP/1.0 from to; the body, or "" on failure.
std::string Fetch(const net::Address& to, const std::string& path) {
  net::Socket s = net::ConnectTcp(to, 5000);
  if (!s.IsOpen()) return "";
  if (!net::SendAll(s, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5000)) return "";
  std::string reply;
  char buffer[65536];
  for (;;) {
    const std::int64_t n = net::RecvWithin(s, buffer, sizeof buffer, 60000);
    if (n < 0) return "";
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Four clients at once through a relay of 1 MB/s: together they get no more
// than the burst plus 1 MB per second, whatever the machine's speed (a cap
// per connection would let them have four times that).
TEST(EgressCapRelay, CapsTheSumOfSeveralConnections) {
  constexpr std::uint64_t kRate = 1000000;
  constexpr int kClients = 4;
  constexpr std::size_t kSize = 750000;
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  std::string content(kSize, '\0');
  for (char& c : content) c = static_cast<char>(random());
  TempDir www;
  www.Write("f.bin", content);
  NginxServer nginx(www.path());
  // On an address of its own, as the benchmark runs it.
  const net::Address relay_address{net::kLoopbackIpv4 + 1, 0};
  EgressCapRelay relay(relay_address.ip, nginx.port(), kRate);
  const net::Address to{relay_address.ip, relay.port()};

  std::vector<std::string> bodies(kClients);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { bodies[i] = Fetch(to, "/f.bin"); });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::uint64_t received = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(bodies[i] == content) << "client " << i << " got " << bodies[i].size() << " bytes";
    received += bodies[i].size();
  }
  EXPECT_EQ(relay.connections(), kClients);
  // What the relay counts is what arrived, headers included.
  EXPECT_GE(relay.bytes_to_clients(), received);
  EXPECT_LT(relay.bytes_to_clients(), received + kClients * 1024);
  const double allowed = static_cast<double>(EgressCapRelay::kBurst) + static_cast<double>(kRate) * seconds;
  EXPECT_LE(static_cast<double>(relay.bytes_to_clients()), allowed)
      << relay.bytes_to_clients() << " bytes in " << seconds << " s";
}

}  // namespace
}  // namespace kestra::test
