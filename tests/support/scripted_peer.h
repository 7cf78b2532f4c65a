// A peer of the tests' own, written with the core's message codec and frame
// codec and speaking to a real core over a loopback TCP connection: the test
// scripts what it says and reads what the core answers, so it can behave as
// no honest core would (stall, flood, lie).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/net/frame_codec.h"
#include "downloader/p2p/peer_messages.h"
#include "platform/net.h"

namespace kestra::test {

class ScriptedPeer {
 public:
  // How long a look for a message waits unless told otherwise.
  static constexpr int kWaitMs = 5000;

  // Not connected yet: Connect() opens the link.
  explicit ScriptedPeer(std::int32_t uid) : uid_(uid) {}
  // Over a link the test already holds (connected or accepted); a socket
  // that is not open gives a peer whose link is closed.
  ScriptedPeer(platform::net::Socket socket, std::int32_t uid);

  // Connects to the core on 127.0.0.1 from local_port (0: any free port) of
  // source_ip (another loopback address stands for another host).
  bool Connect(std::uint16_t core_port, std::uint16_t local_port = 0, int timeout_ms = 5000,
               std::uint32_t source_ip = platform::net::kLoopbackIpv4);
  bool connected() const { return socket_.IsOpen(); }
  std::uint16_t local_port() const { return local_port_; }
  std::optional<platform::net::Address> LocalAddress() const { return socket_.LocalAddress(); }
  std::int32_t uid() const { return uid_; }
  // The uid the headers made from now on carry.
  void set_uid(std::int32_t uid) { uid_ = uid; }

  // A header of ours for a message of the type.
  zelt::peer_msg::PacketHeader Header(std::uint32_t type);
  // How long Send and SendRaw wait for room for all their bytes. With 0
  // (the default) they send what the socket takes now and leave the rest
  // queued for Flush; with a wait, bytes still queued when it ends make
  // them fail.
  void set_send_wait(int timeout_ms) { send_wait_ms_ = timeout_ms; }
  // Queues the message in one frame and sends it as set_send_wait says;
  // false once the connection failed.
  bool Send(std::string_view message);
  // Queues bytes as they are (frames of the test's own making).
  bool SendRaw(std::string_view bytes);
  // Sends what is still queued, waiting up to timeout_ms for room.
  bool Flush(int timeout_ms);
  std::size_t queued() const { return out_.size() - out_sent_; }

  // The next message from the core within timeout_ms; nothing on time-out
  // or when the core closed the connection (closed() then tells). A frame
  // no core would send fails the test and ends the link.
  std::optional<std::string> Next(int timeout_ms = kWaitMs);
  // Reads and drops whatever has arrived, without waiting.
  void Drain();
  // Waits for the next message of the type, dropping the others.
  std::optional<std::string> ReceiveType(std::uint32_t type, int timeout_ms = kWaitMs);
  // The next message of the type decoded as T, dropping the others; one
  // that does not decode fails the test.
  template <typename T>
  std::optional<T> Expect(std::uint32_t type, int timeout_ms = kWaitMs) {
    auto m = ReceiveType(type, timeout_ms);
    if (!m) return std::nullopt;
    kept_.push_back(std::move(*m));
    const zelt::peer_msg::Decoded d = zelt::peer_msg::Decode(kept_.back());
    if (!d.ok()) {
      ADD_FAILURE() << "undecodable message from the core: " << zelt::peer_msg::ErrorText(d.error);
      return std::nullopt;
    }
    return std::get<T>(d.message);
  }
  // True once the core closed the link within timeout_ms; what arrives
  // meanwhile is dropped.
  bool WaitClosed(int timeout_ms = kWaitMs);
  bool closed() const { return closed_; }
  void Close() { socket_.Close(); }

  // Sends our ProtocalVersion and waits for the core's, which must name our
  // protocol version and, when given, come from expected_uid; then the
  // core's FileBitMapRequests follow. False when the core did not answer so.
  bool Handshake(int timeout_ms = 10000, std::optional<std::int32_t> expected_uid = std::nullopt);

 private:
  bool Fill(int timeout_ms);
  void Reset();

  std::int32_t uid_;
  std::uint32_t seq_ = 0;
  platform::net::Socket socket_;
  std::uint16_t local_port_ = 0;
  int send_wait_ms_ = 0;
  zelt::FrameDecoder decoder_{static_cast<std::uint32_t>(zelt::peer_msg::kMaxPeerMessage)};
  std::deque<std::string> inbox_;
  std::deque<std::string> kept_;  // the views of the messages Expect returned point here
  std::string out_;
  std::size_t out_sent_ = 0;
  bool closed_ = false;
};

}  // namespace kestra::test
