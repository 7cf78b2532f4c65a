/*
 * Builds and reads the tracker datagrams byte by byte with the little-endian helpers. Each encoder
 * writes the header through PutHeader, which derives the length field from the message's fixed
 * total, and then writes the body fields in order. Decoders for tracker messages accept any size
 * from the type's minimum up to kMaxTrackerDatagram. Decoders for client messages demand the exact
 * size and a matching header length. Records are five 32-bit fields whose port fields carry only
 * their low 16 bits.
 */
#include "downloader/p2p/tracker_messages.h"

#include <algorithm>

#include "shared/codec/little_endian.h"

namespace zelt::tracker_msg {
namespace {

using kestra::codec::GetLe16;
using kestra::codec::GetLe32;
using kestra::codec::PutLe16;
using kestra::codec::PutLe32;

// Every encoder starts with the header and knows the whole length: the
// string is sized once (a tracker encodes one answer per request).
void PutHeader(std::string& out, PacketHeader h, std::size_t total) {
  // The length field counts only the body: for a Login of 48 bytes it is 48 - 20 = 28, and a
  // header-only message gets 0.
  out.reserve(out.size() + total);
  h.length = static_cast<std::uint32_t>(total - kHeaderBytes);
  PutLe32(out, h.type);
  PutLe32(out, h.seq);
  PutLe32(out, static_cast<std::uint32_t>(h.uid));
  PutLe32(out, h.token);
  PutLe32(out, h.length);
}


// Each port is widened to a full 32-bit field, so a record is always kRecordBytes (20) long.
void PutRecord(std::string& out, const PeerRecord& r) {
  PutLe32(out, static_cast<std::uint32_t>(r.uid));
  PutLe32(out, r.udp_ip);
  PutLe32(out, r.udp_port);
  PutLe32(out, r.tcp_ip);
  PutLe32(out, r.tcp_port);
}

// The caller must ensure d holds at least at + 20 bytes. The decoders below guarantee this through
// the minimum size they check first.
PeerRecord GetRecord(std::string_view d, std::size_t at) {
  PeerRecord r;
  r.uid = static_cast<std::int32_t>(GetLe32(d, at));
  r.udp_ip = GetLe32(d, at + 4);
  r.udp_port = static_cast<std::uint16_t>(GetLe32(d, at + 8) & 0xFFFF);  // low 16 bits used
  r.tcp_ip = GetLe32(d, at + 12);
  r.tcp_port = static_cast<std::uint16_t>(GetLe32(d, at + 16) & 0xFFFF);
  return r;
}

// A datagram a tracker sends: the type and at least the minimum length.
std::optional<PacketHeader> FromTracker(std::string_view d, std::uint32_t type, std::size_t min) {
  // The header's length field is not compared here, so a tracker may send more bytes than the type
  // needs and the extra bytes are ignored.
  if (d.size() < min || d.size() > kMaxTrackerDatagram) return std::nullopt;
  PacketHeader h = GetHeader(d);
  if (h.type != type) return std::nullopt;
  return h;
}

// A datagram a client sends: the type, exactly its length, and a header
// that says so.
std::optional<PacketHeader> FromClient(std::string_view d, std::uint32_t type, std::size_t exact) {
  // Both checks are needed: a datagram of the right size whose header claims another body length
  // is refused.
  if (d.size() != exact) return std::nullopt;
  PacketHeader h = GetHeader(d);
  if (h.type != type || h.length != exact - kHeaderBytes) return std::nullopt;
  return h;
}

}  // namespace

// Reads the five fields at offsets 0, 4, 8, 12 and 16 without checking the size, so callers check
// it first.
PacketHeader GetHeader(std::string_view d) {
  PacketHeader h;
  h.type = GetLe32(d, 0);
  h.seq = GetLe32(d, 4);
  h.uid = static_cast<std::int32_t>(GetLe32(d, 8));
  h.token = GetLe32(d, 12);
  h.length = GetLe32(d, 16);
  return h;
}

std::size_t NewPeers::used() const {
  // A negative or zero count gives 0, and a count of 20 gives 16, the number of slots the message
  // holds.
  if (count <= 0) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(count), kNewPeersSlots);
}

PacketHeader MakeHeader(std::uint32_t type, std::uint32_t seq, std::int32_t uid, std::uint32_t token) {
  PacketHeader h;
  h.type = type;
  h.seq = seq;
  h.uid = uid;
  h.token = token;
  return h;
}

std::string EncodeHeaderOnly(PacketHeader header) {
  std::string out;
  PutHeader(out, header, kHeaderBytes);
  return out;
}

// Layout: the 20-byte header, the 2-byte listen port, 2 zero bytes, the TCP address and port as 4
// bytes each, and the 16-byte digest, which makes 48 bytes.
std::string EncodeLogin(const Login& m) {
  std::string out;
  PutHeader(out, m.header, kLoginBytes);
  PutLe16(out, m.listen_port);
  PutLe16(out, 0);
  PutLe32(out, m.tcp_ip);
  PutLe32(out, m.tcp_port);
  out.append(reinterpret_cast<const char*>(m.digest.data()), m.digest.size());
  return out;
}

std::string EncodeLoginAck(const LoginAck& m) {
  std::string out;
  PutHeader(out, m.header, kLoginAckBytes);
  PutLe32(out, m.result);
  PutLe32(out, static_cast<std::uint32_t>(m.uid));
  PutLe32(out, m.token);
  return out;
}

// All 16 slots are written whatever the count says, so the datagram is always 344 bytes and the
// receiver reads only used() of them.
std::string EncodeNewPeers(const NewPeers& m) {
  std::string out;
  PutHeader(out, m.header, kNewPeersBytes);
  PutLe32(out, static_cast<std::uint32_t>(m.count));
  for (const PeerRecord& r : m.records) PutRecord(out, r);
  return out;
}

std::string EncodeReportPercent(const ReportPercent& m) {
  std::string out;
  PutHeader(out, m.header, kReportPercentBytes);
  // One byte for the percentage and three zero bytes of padding make the fixed 24 bytes.
  out.push_back(static_cast<char>(m.percent));
  out.append(3, '\0');
  return out;
}

std::string EncodeHolepunchRequest(const HolepunchRequest& m) {
  std::string out;
  PutHeader(out, m.header, kHolepunchRequestBytes);
  PutRecord(out, m.target);
  PutRecord(out, m.sender);
  return out;
}

std::string EncodeHolepunch(const Holepunch& m) {
  std::string out;
  PutHeader(out, m.header, kHolepunchBytes);
  PutRecord(out, m.from);
  PutRecord(out, m.from);
  return out;
}

std::optional<PacketHeader> DecodeHeader(std::string_view d) {
  if (d.size() < kHeaderBytes || d.size() > kMaxTrackerDatagram) return std::nullopt;
  return GetHeader(d);
}

std::optional<LoginAck> DecodeLoginAck(std::string_view d) {
  auto h = FromTracker(d, kLoginAck, kLoginAckBytes);
  if (!h) return std::nullopt;
  LoginAck m;
  m.header = *h;
  m.result = GetLe32(d, 20);
  m.uid = static_cast<std::int32_t>(GetLe32(d, 24));
  m.token = GetLe32(d, 28);
  return m;
}

std::optional<NewPeers> DecodeNewPeers(std::string_view d) {
  auto h = FromTracker(d, kNewPeers, kNewPeersBytes);
  if (!h) return std::nullopt;
  NewPeers m;
  m.header = *h;
  m.count = static_cast<std::int32_t>(GetLe32(d, 20));
  // Every slot is decoded, including unused ones; callers must take only the first used() records.
  for (std::size_t i = 0; i < kNewPeersSlots; ++i) m.records[i] = GetRecord(d, 24 + i * kRecordBytes);
  return m;
}

std::optional<Holepunch> DecodeHolepunch(std::string_view d) {
  auto h = FromTracker(d, kHolepunch, kHolepunchBytes);
  if (!h) return std::nullopt;
  Holepunch m;
  m.header = *h;
  // The uid and UDP address come from the first record, at offset 20. The TCP address comes from
  // the second record, which starts at 40, so its tcp_ip is at 40 + 12 = 52 and its tcp_port at
  // 56.
  m.from.uid = static_cast<std::int32_t>(GetLe32(d, 20));
  m.from.udp_ip = GetLe32(d, 24);
  m.from.udp_port = static_cast<std::uint16_t>(GetLe32(d, 28) & 0xFFFF);
  m.from.tcp_ip = GetLe32(d, 52);
  m.from.tcp_port = static_cast<std::uint16_t>(GetLe32(d, 56) & 0xFFFF);
  return m;
}

std::optional<Login> DecodeLogin(std::string_view d) {
  auto h = FromClient(d, kLogin, kLoginBytes);
  if (!h) return std::nullopt;
  Login m;
  m.header = *h;
  m.listen_port = GetLe16(d, 20);
  m.tcp_ip = GetLe32(d, 24);
  m.tcp_port = static_cast<std::uint16_t>(GetLe32(d, 28) & 0xFFFF);
  std::copy_n(d.data() + 32, m.digest.size(), reinterpret_cast<char*>(m.digest.data()));
  return m;
}

std::optional<ReportPercent> DecodeReportPercent(std::string_view d) {
  auto h = FromClient(d, kReportPercent, kReportPercentBytes);
  if (!h) return std::nullopt;
  const auto percent = static_cast<std::uint8_t>(d[20]);
  // A percentage above 100 makes the whole datagram invalid.
  if (percent > 100) return std::nullopt;
  ReportPercent m;
  m.header = *h;
  m.percent = percent;
  return m;
}

std::optional<HolepunchRequest> DecodeHolepunchRequest(std::string_view d) {
  auto h = FromClient(d, kHolepunchRequest, kHolepunchRequestBytes);
  if (!h) return std::nullopt;
  HolepunchRequest m;
  m.header = *h;
  m.target = GetRecord(d, 20);
  m.sender = GetRecord(d, 40);
  return m;
}

std::optional<PacketHeader> DecodeClientHeader(std::string_view d) {
  if (d.size() < kHeaderBytes) return std::nullopt;
  // The type chooses the exact length required: the three header-only types must be exactly 20
  // bytes, and the statistics message must be exactly 184 bytes.
  switch (GetHeader(d).type) {
    case kRequestPeerInfo:
    case kLogout:
    case kHeartbeat:
      return FromClient(d, GetHeader(d).type, kHeaderBytes);
    case kDownloadStats:
      return FromClient(d, kDownloadStats, kDownloadStatsBytes);
    default:
      return std::nullopt;
  }
}

bool IsConnectableAddress(std::uint32_t ip, std::uint16_t port) {
  if (port == 0 || ip == 0 || ip == 0xFFFFFFFFu) return false;
  return (ip >> 28) != 0xE;  // 224.0.0.0/4
}

std::string IpText(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

}  // namespace zelt::tracker_msg
