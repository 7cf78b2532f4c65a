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

  // A datagram waiting now, if any (its sender in *from when asked).
  std::optional<std::string> Receive(platform::net::Address* from = nullptr) {
    char buffer[2048];
    platform::net::Address sender;
    const std::int64_t n = socket_.RecvFrom(buffer, sizeof buffer, &sender);
    if (n < 0) return std::nullopt;
    if (from != nullptr) *from = sender;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // The next datagram within timeout_ms.
  std::optional<std::string> ReceiveWithin(int timeout_ms, platform::net::Address* from = nullptr) {
    if (auto d = Receive(from)) return d;
    if (socket_.Wait(platform::net::kReadable, std::int64_t{timeout_ms} * 1000) <= 0) return std::nullopt;
    return Receive(from);
  }
  void Send(std::string_view datagram, const platform::net::Address& to) {
    socket_.SendTo(datagram.data(), datagram.size(), to);
  }

 private:
  platform::net::Socket socket_;
  platform::net::Address address_;
};

}  // namespace kestra::test
