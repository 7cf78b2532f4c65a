/*
 * Drives one TCP link to the core for a test. Outgoing bytes collect in out_ and go out through
 * Flush as the non-blocking socket takes them. Fill reads what arrived, feeds the frame decoder
 * and queues each whole message in inbox_. The readers all pull through Fill, so closed_ is where
 * a dead link shows. Their loops count the time left from TickCount, so one call stays within its
 * own timeout.
 */
#include "tests/support/scripted_peer.h"

#include "platform/clock.h"

namespace kestra::test {

namespace net = platform::net;
namespace pm = zelt::peer_msg;

namespace {

constexpr std::size_t kReadChunk = 65536;
// Sent bytes are forgotten once this many have gone out.
constexpr std::size_t kCompactAt = 1 << 20;

}  // namespace

ScriptedPeer::ScriptedPeer(net::Socket socket, std::int32_t uid) : uid_(uid), socket_(std::move(socket)) {
  // Every read and send below expects calls that return at once, so a socket that cannot be made
  // non-blocking counts as closed.
  if (!socket_.IsOpen() || !socket_.SetNonBlocking(true)) {
    closed_ = true;
    return;
  }
  const auto local = socket_.LocalAddress();
  local_port_ = local ? local->port : 0;
}

void ScriptedPeer::Reset() {
  // Connect reuses the peer, so queued bytes, unread messages and half a frame from an earlier
  // link are dropped here; seq_ keeps counting.
  closed_ = false;
  inbox_.clear();
  out_.clear();
  out_sent_ = 0;
  decoder_ = zelt::FrameDecoder(static_cast<std::uint32_t>(pm::kMaxPeerMessage));
}

bool ScriptedPeer::Connect(std::uint16_t core_port, std::uint16_t local_port, int timeout_ms,
                           std::uint32_t source_ip) {
  Reset();
  // Reuse is set before Bind so that a fixed local_port can be taken again soon after an earlier
  // link from it closed.
  if (!socket_.OpenTcp() || !socket_.SetReuseAddress(true) ||
      !socket_.Bind(net::Address{source_ip, local_port}) || !socket_.SetNonBlocking(true))
    return false;
  const auto r = socket_.Connect(net::Address{net::kLoopbackIpv4, core_port});
  if (r == net::Socket::ConnectResult::Failed) return false;
  // A non-blocking connect usually reports InProgress; writability then marks its end, and
  // PendingError tells whether it succeeded.
  if (r == net::Socket::ConnectResult::InProgress) {
    if (socket_.Wait(net::kWritable, std::int64_t{timeout_ms} * 1000) <= 0 || socket_.PendingError() != 0)
      return false;
  }
  const auto local = socket_.LocalAddress();
  local_port_ = local ? local->port : 0;
  return true;
}

pm::PacketHeader ScriptedPeer::Header(std::uint32_t type) { return pm::Header(type, seq_++, uid_, 0); }

bool ScriptedPeer::Send(std::string_view message) { return SendRaw(zelt::EncodeFrame(message)); }

bool ScriptedPeer::SendRaw(std::string_view bytes) {
  out_ += bytes;
  if (!Flush(send_wait_ms_)) return false;
  // With no send wait, bytes still queued do not make this fail; with a wait, anything still
  // queued means the wait ran out.
  return send_wait_ms_ == 0 || queued() == 0;
}

bool ScriptedPeer::Flush(int timeout_ms) {
  const std::uint32_t start = platform::clock::TickCount();
  while (out_sent_ < out_.size()) {
    const std::int64_t n = socket_.SendNow(out_.data() + out_sent_, out_.size() - out_sent_);
    if (n > 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (net::LastError() != net::kWSAEWOULDBLOCK) {
      closed_ = true;
      return false;
    }
    // Unsigned tick subtraction survives wrap-around: with start 4294967290 and now 10, the
    // elapsed time comes out as 16 ms.
    const std::int64_t left = timeout_ms - static_cast<std::int64_t>(platform::clock::TickCount() - start);
    if (left <= 0) break;
    socket_.Wait(net::kWritable, left * 1000);
  }
  // Sent bytes are cut from the front only once all went out or a large prefix built up, which
  // spares a copy on every partial send.
  if (out_sent_ >= kCompactAt || out_sent_ == out_.size()) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  return true;
}

bool ScriptedPeer::Fill(int timeout_ms) {
  if (closed_) return false;
  char buffer[kReadChunk];
  std::int64_t n = socket_.RecvNow(buffer, sizeof buffer);
  if (n < 0 && net::LastError() == net::kWSAEWOULDBLOCK) {
    if (timeout_ms <= 0 || socket_.Wait(net::kReadable, std::int64_t{timeout_ms} * 1000) <= 0) return false;
    n = socket_.RecvNow(buffer, sizeof buffer);
  }
  if (n <= 0) {
    // A read of 0 bytes means the core closed its end; any error other than would-block also ends
    // the link.
    if (n == 0 || net::LastError() != net::kWSAEWOULDBLOCK) closed_ = true;
    return false;
  }
  const bool ok = decoder_.Feed(buffer, static_cast<std::size_t>(n),
                                [&](std::string&& message) { inbox_.push_back(std::move(message)); });
  if (!ok) {
    ADD_FAILURE() << "bad frame from the core";
    closed_ = true;
  }
  return ok;
}

std::optional<std::string> ScriptedPeer::Next(int timeout_ms) {
  const std::uint32_t start = platform::clock::TickCount();
  while (inbox_.empty()) {
    const std::int64_t left = timeout_ms - static_cast<std::int64_t>(platform::clock::TickCount() - start);
    if (left <= 0 || closed_) break;
    Fill(static_cast<int>(left));
  }
  if (inbox_.empty()) return std::nullopt;
  std::string m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

void ScriptedPeer::Drain() {
  // Fill(0) returns false as soon as nothing is waiting, so only what already arrived is read.
  while (Fill(0)) {
  }
  inbox_.clear();
}

std::optional<std::string> ScriptedPeer::ReceiveType(std::uint32_t type, int timeout_ms) {
  const std::uint32_t start = platform::clock::TickCount();
  for (;;) {
    const std::int64_t left = timeout_ms - static_cast<std::int64_t>(platform::clock::TickCount() - start);
    if (left <= 0) return std::nullopt;
    auto m = Next(static_cast<int>(left));
    if (!m) return std::nullopt;
    if (pm::TypeOf(*m) == type) return m;
  }
}

bool ScriptedPeer::WaitClosed(int timeout_ms) {
  const std::uint32_t start = platform::clock::TickCount();
  while (!closed_) {
    const std::int64_t left = timeout_ms - static_cast<std::int64_t>(platform::clock::TickCount() - start);
    if (left <= 0) break;
    inbox_.clear();
    Fill(static_cast<int>(left));
  }
  inbox_.clear();
  return closed_;
}

bool ScriptedPeer::Handshake(int timeout_ms, std::optional<std::int32_t> expected_uid) {
  if (!Send(pm::EncodeProtocalVersion(Header(pm::kProtocalVersion)))) return false;
  auto answer = Expect<pm::ProtocalVersion>(pm::kProtocalVersion, timeout_ms);
  if (!answer || answer->version != pm::kProtocolVersion) return false;
  return !expected_uid || answer->header.uid == *expected_uid;
}

}  // namespace kestra::test
