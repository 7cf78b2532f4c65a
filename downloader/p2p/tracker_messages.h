// The datagrams between the core and a tracker, written once for the core,
// kestra-tracker and the fuzzers: encode and decode, no sockets.
//
// Every integer is little-endian; an IPv4 address is the number whose most
// significant byte is the first dotted part. A datagram is never longer than
// kMaxTrackerDatagram. Decoding never trusts a length: a datagram too short
// for its type gives nullopt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::tracker_msg {

enum Type : std::uint32_t {
  kLogin = 100,
  kLoginAck = 101,
  kRequestPeerInfo = 102,
  kNewPeers = 103,
  kLogout = 104,
  kHeartbeat = 105,
  kReportPercent = 108,
  kDownloadStats = 110,
  kLoginRefuse = 300,
  kHolepunchRequest = 501,
  kHolepunch = 502,
};

inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::size_t kRecordBytes = 20;
inline constexpr std::size_t kMaxTrackerDatagram = 512;  // one read of the socket
inline constexpr std::size_t kNewPeersSlots = 16;

// Whole datagram lengths (at least these for what a tracker sends).
inline constexpr std::size_t kLoginBytes = 48;
inline constexpr std::size_t kLoginAckBytes = 32;
inline constexpr std::size_t kNewPeersBytes = kHeaderBytes + 4 + kNewPeersSlots * kRecordBytes;  // 344
inline constexpr std::size_t kReportPercentBytes = 24;
inline constexpr std::size_t kDownloadStatsBytes = 184;
inline constexpr std::size_t kHolepunchRequestBytes = kHeaderBytes + 2 * kRecordBytes;  // 60
inline constexpr std::size_t kHolepunchBytes = 60;

struct PacketHeader {
  std::uint32_t type = 0;
  std::uint32_t seq = 0;
  std::int32_t uid = -1;
  std::uint32_t token = 0;
  std::uint32_t length = 0;  // body bytes after the header
  bool operator==(const PacketHeader&) const = default;
};

struct PeerRecord {
  std::int32_t uid = 0;
  std::uint32_t udp_ip = 0;
  std::uint16_t udp_port = 0;
  std::uint32_t tcp_ip = 0;
  std::uint16_t tcp_port = 0;
  bool operator==(const PeerRecord&) const = default;
};

using Digest = std::array<std::uint8_t, 16>;

struct Login {
  PacketHeader header;
  std::uint16_t listen_port = 0;  // the configured TCP listen port
  std::uint32_t tcp_ip = 0;
  std::uint16_t tcp_port = 0;
  Digest digest{};  // the torrent's: it names the swarm
};

struct LoginAck {
  PacketHeader header;
  std::uint32_t result = 0;  // 0: accepted
  std::int32_t uid = 0;
  std::uint32_t token = 0;
};

struct NewPeers {
  PacketHeader header;
  std::int32_t count = 0;  // as sent; never more than kNewPeersSlots are read
  std::array<PeerRecord, kNewPeersSlots> records{};
  // The records the count names, at most the slots the message holds.
  std::size_t used() const;
};

struct ReportPercent {
  PacketHeader header;
  std::uint8_t percent = 0;
};

struct HolepunchRequest {
  PacketHeader header;
  PeerRecord target;
  PeerRecord sender;
};

// The member that wants to reach the receiver.
struct Holepunch {
  PacketHeader header;
  PeerRecord from;
};

// A header with the length set from the body size by the encoders.
PacketHeader MakeHeader(std::uint32_t type, std::uint32_t seq, std::int32_t uid, std::uint32_t token);
// The header at the start of d, which holds at least kHeaderBytes.
PacketHeader GetHeader(std::string_view d);

std::string EncodeHeaderOnly(PacketHeader header);  // RequestPeerInfo, Logout, Heartbeat, LoginRefuse
std::string EncodeLogin(const Login& m);
std::string EncodeLoginAck(const LoginAck& m);
std::string EncodeNewPeers(const NewPeers& m);
std::string EncodeReportPercent(const ReportPercent& m);
std::string EncodeHolepunchRequest(const HolepunchRequest& m);
// The record fills both slots of the body: a client reads the uid and UDP
// address from the first and the TCP address from the second.
std::string EncodeHolepunch(const Holepunch& m);

std::optional<PacketHeader> DecodeHeader(std::string_view datagram);
// What a tracker sends: at least the length of the type, extra bytes ignored.
std::optional<LoginAck> DecodeLoginAck(std::string_view datagram);
std::optional<NewPeers> DecodeNewPeers(std::string_view datagram);
std::optional<Holepunch> DecodeHolepunch(std::string_view datagram);
// What a client sends: exactly the length of the type, the header's length
// matching the body.
std::optional<Login> DecodeLogin(std::string_view datagram);
std::optional<ReportPercent> DecodeReportPercent(std::string_view datagram);
std::optional<HolepunchRequest> DecodeHolepunchRequest(std::string_view datagram);
// A header-only client message (RequestPeerInfo, Logout, Heartbeat), or
// the statistics message of its fixed length; nullopt for any other length.
std::optional<PacketHeader> DecodeClientHeader(std::string_view datagram);

// Whether a peer's address may be connected to: never 0.0.0.0,
// 255.255.255.255, a multicast address or port 0.
bool IsConnectableAddress(std::uint32_t ip, std::uint16_t port);

// "a.b.c.d" of an address number.
std::string IpText(std::uint32_t ip);

}  // namespace zelt::tracker_msg
