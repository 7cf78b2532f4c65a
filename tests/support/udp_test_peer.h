// A scripted UDP endpoint for tests: a socket on 127.0.0.1 (or another
// loopback address) that the test sends from and reads by hand, standing in
// for a tracker or a client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace kestra::test {

class UdpTestPeer {
 public:
  explicit UdpTestPeer(std::uint32_t ip = platform::net::kLoopbackIpv4) {
    socket_.OpenUdp();
    socket_.SetNonBlocking(true);
    socket_.Bind(platform::net::Address{ip, 0});
    address_ = socket_.LocalAddress().value_or(platform::net::Address{});
  }
  const platform::net::Address& address() const { return address_; }
  std::string IpText() const { return address_.IpText(); }

  // A datagram waiting now, if any.
  std::optional<std::string> Receive() {
    char buffer[2048];
    platform::net::Address from;
    const std::int64_t n = socket_.RecvFrom(buffer, sizeof buffer, &from);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // The next datagram within timeout_ms.
  std::optional<std::string> ReceiveWithin(int timeout_ms) {
    if (auto d = Receive()) return d;
    if (socket_.Wait(platform::net::kReadable, std::int64_t{timeout_ms} * 1000) <= 0) return std::nullopt;
    return Receive();
  }
  void Send(std::string_view datagram, const platform::net::Address& to) {
    socket_.SendTo(datagram.data(), datagram.size(), to);
  }

 private:
  platform::net::Socket socket_;
  platform::net::Address address_;
};

}  // namespace kestra::test
