// A peer of the tests' own, written with the core's message codec and frame
// codec and speaking to a real core over a loopback TCP connection: the test
// scripts what it says and reads what the core answers, so it can behave as
// no honest core would (stall, flood, lie).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/net/frame_codec.h"
#include "downloader/p2p/peer_messages.h"
#include "platform/net.h"

namespace kestra::swarm {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::int32_t uid) : uid_(uid) {}

  // Connects to the core on 127.0.0.1 from local_port (0: any free port) of
  // source_ip (another loopback address stands for another host).
  bool Connect(std::uint16_t core_port, std::uint16_t local_port = 0, int timeout_ms = 5000,
               std::uint32_t source_ip = platform::net::kLoopbackIpv4);
  std::uint16_t local_port() const { return local_port_; }
  std::int32_t uid() const { return uid_; }

  // A header of ours for a message of the type.
  zelt::peer_msg::PacketHeader Header(std::uint32_t type);
  // Queues the message in one frame and sends what the socket takes now;
  // false once the connection failed.
  bool Send(std::string_view message);
  // Queues bytes as they are (frames of the test's own making).
  bool SendRaw(std::string_view bytes);
  // Sends what is still queued, waiting up to timeout_ms for room.
  bool Flush(int timeout_ms);
  std::size_t queued() const { return out_.size() - out_sent_; }

  // The next message from the core within timeout_ms; nothing on time-out
  // or when the core closed the connection (closed() then tells).
  std::optional<std::string> Receive(int timeout_ms);
  // Reads and drops whatever has arrived, without waiting.
  void Drain();
  // Waits for the next message of the type, dropping the others.
  std::optional<std::string> ReceiveType(std::uint32_t type, int timeout_ms);
  bool closed() const { return closed_; }
  void Close() { socket_.Close(); }

  // Sends our ProtocalVersion and waits for the core's; then the core's
  // FileBitMapRequests follow. False when the core did not answer.
  bool Handshake(int timeout_ms = 10000);

 private:
  bool Fill(int timeout_ms);

  std::int32_t uid_;
  std::uint32_t seq_ = 0;
  platform::net::Socket socket_;
  std::uint16_t local_port_ = 0;
  zelt::FrameDecoder decoder_{static_cast<std::uint32_t>(zelt::peer_msg::kMaxPeerMessage)};
  std::deque<std::string> inbox_;
  std::string out_;
  std::size_t out_sent_ = 0;
  bool closed_ = false;
};

}  // namespace kestra::swarm
