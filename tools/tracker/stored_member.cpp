/*
 * Writes and checks the byte forms of stored members, peer entries, marks and store answers, all
 * little-endian through Put and Get. Each encoder builds its bytes field by field in the order the
 * header lays out. Each decoder first demands the exact length, then reads fixed offsets and
 * refuses a member whose uid, percentage or reported flag is out of range. DecodeStoreAnswer
 * checks the three-byte head against the total length before it reads any record, then decodes
 * each record with the member or peer decoder.
 */
#include "tools/tracker/stored_member.h"

#include <cstdint>

namespace kestra::tracker {

namespace {

// Appends the low `bytes` bytes of value, lowest first: Put(out, 0x1234, 2) adds 0x34, then 0x12.
void Put(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads back what Put wrote; the caller must already have checked that the bytes from `at` fit in
// `in`, since indexing is unchecked. Each char goes through uint8_t so that a byte above 0x7F does
// not sign-extend.
std::uint64_t Get(std::string_view in, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
  return value;
}

}  // namespace

std::string EncodeStoredMember(const Member& m) {
  std::string out;
  out.reserve(kStoredMemberBytes);
  // The uid goes through uint32 so its bits are written as they are; last_seen_ms is not stored,
  // so a decoded member has it 0.
  Put(out, static_cast<std::uint32_t>(m.uid), 4);
  Put(out, m.token, 4);
  out.append(reinterpret_cast<const char*>(m.swarm.data()), m.swarm.size());
  Put(out, m.seen.ip, 4);
  Put(out, m.seen.port, 2);
  Put(out, m.tcp_ip, 4);
  Put(out, m.tcp_port, 2);
  Put(out, m.percent, 1);
  Put(out, m.reported ? 1 : 0, 1);
  return out;
}

std::optional<Member> DecodeStoredMember(std::string_view in) {
  if (in.size() != kStoredMemberBytes) return std::nullopt;
  Member m;
  // Offsets follow the encoder: 0 uid, 4 token, 8 swarm, 24 and 28 the datagram address, 30 and 34
  // the TCP address, 36 percent, 37 reported.
  m.uid = static_cast<std::int32_t>(static_cast<std::uint32_t>(Get(in, 0, 4)));
  m.token = static_cast<std::uint32_t>(Get(in, 4, 4));
  for (std::size_t i = 0; i < m.swarm.size(); ++i) m.swarm[i] = static_cast<std::uint8_t>(in[8 + i]);
  m.seen.ip = static_cast<std::uint32_t>(Get(in, 24, 4));
  m.seen.port = static_cast<std::uint16_t>(Get(in, 28, 2));
  m.tcp_ip = static_cast<std::uint32_t>(Get(in, 30, 4));
  m.tcp_port = static_cast<std::uint16_t>(Get(in, 34, 2));
  const auto percent = Get(in, 36, 1), reported = Get(in, 37, 1);
  // Checked after reading: a uid below 1, a percentage above 100 or a flag other than 0 or 1
  // refuses the record.
  if (m.uid < 1 || percent > 100 || reported > 1) return std::nullopt;
  m.percent = static_cast<std::uint8_t>(percent);
  m.reported = reported == 1;
  return m;
}

std::string EncodeStoredMark(std::uint32_t token, const zelt::tracker_msg::Digest& swarm, bool complete) {
  std::string out;
  out.reserve(kStoredMarkBytes);
  Put(out, token, 4);
  out.append(reinterpret_cast<const char*>(swarm.data()), swarm.size());
  // The record is 4 + 16 + 1 bytes; the complete byte comes from the caller, not from a
  // percentage.
  Put(out, complete ? 1 : 0, 1);
  return out;
}

std::string EncodeStoredPeer(const Member& m) {
  std::string out;
  out.reserve(kStoredPeerBytes);
  Put(out, static_cast<std::uint32_t>(m.uid), 4);
  Put(out, m.seen.ip, 4);
  Put(out, m.seen.port, 2);
  Put(out, m.tcp_ip, 4);
  Put(out, m.tcp_port, 2);
  return out;
}

std::optional<Member> DecodeStoredPeer(std::string_view in) {
  if (in.size() != kStoredPeerBytes) return std::nullopt;
  Member m;
  m.uid = static_cast<std::int32_t>(static_cast<std::uint32_t>(Get(in, 0, 4)));
  m.seen.ip = static_cast<std::uint32_t>(Get(in, 4, 4));
  m.seen.port = static_cast<std::uint16_t>(Get(in, 8, 2));
  m.tcp_ip = static_cast<std::uint32_t>(Get(in, 10, 4));
  m.tcp_port = static_cast<std::uint16_t>(Get(in, 14, 2));
  // A peer entry has no token, percentage or swarm, so those stay at Member's defaults and only
  // the uid is checked.
  if (m.uid < 1) return std::nullopt;
  return m;
}

std::vector<std::string_view> SplitStoredPeers(std::string_view bytes) {
  std::vector<std::string_view> entries;
  // Only whole entries are taken: 40 bytes give entries at 0 and 16, and the 8 bytes left over are
  // dropped.
  for (std::size_t at = 0; at + kStoredPeerBytes <= bytes.size(); at += kStoredPeerBytes)
    entries.push_back(bytes.substr(at, kStoredPeerBytes));
  return entries;
}

std::string EncodeStoreAnswer(const StoreAnswer& a) {
  std::string out;
  const bool ok = a.result == StoreResult::kOk;
  Put(out, static_cast<std::uint8_t>(a.result), 1);
  // Count is a single byte. A non-kOk answer has count and width 0 and ends after these three
  // bytes.
  Put(out, ok ? a.peers.size() : 0, 1);
  // Width is 0 when there are no peers, so count and width are zero together, as the decoder
  // demands.
  Put(out, !ok || a.peers.empty() ? 0 : a.whole_peers ? kStoredMemberBytes : kStoredPeerBytes, 1);
  if (!ok) return out;
  out += EncodeStoredMember(a.member);
  for (const Member& p : a.peers) out += a.whole_peers ? EncodeStoredMember(p) : EncodeStoredPeer(p);
  return out;
}

std::optional<StoreAnswer> DecodeStoreAnswer(std::string_view in) {
  // The head is three bytes, so shorter input is refused before in[0..2] are read.
  if (in.size() < 3) return std::nullopt;
  const auto code = static_cast<std::uint8_t>(in[0]);
  const auto count = static_cast<std::size_t>(static_cast<std::uint8_t>(in[1]));
  const auto width = static_cast<std::size_t>(static_cast<std::uint8_t>(in[2]));
  // Codes above kNotAllowed, kUnavailable among them, are refused, so a decoded answer never says
  // the store was unavailable.
  if (code > static_cast<std::uint8_t>(StoreResult::kNotAllowed)) return std::nullopt;
  StoreAnswer a;
  a.result = static_cast<StoreResult>(code);
  if (a.result != StoreResult::kOk) {
    if (count != 0 || width != 0 || in.size() != 3) return std::nullopt;
    return a;
  }
  // A width goes with peers, and peers with a width.
  if ((count == 0) != (width == 0) || (width != 0 && width != kStoredPeerBytes && width != kStoredMemberBytes))
    return std::nullopt;
  // The length must match the head exactly: a count of 2 with width 16 needs 3 + 38 + 32 = 73
  // bytes.
  if (count > zelt::tracker_msg::kNewPeersSlots || in.size() != 3 + kStoredMemberBytes + count * width)
    return std::nullopt;
  auto member = DecodeStoredMember(in.substr(3, kStoredMemberBytes));
  if (!member) return std::nullopt;
  a.member = *member;
  a.whole_peers = width == kStoredMemberBytes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view bytes = in.substr(3 + kStoredMemberBytes + i * width, width);
    auto peer = a.whole_peers ? DecodeStoredMember(bytes) : DecodeStoredPeer(bytes);
    // One bad peer refuses the whole answer.
    if (!peer) return std::nullopt;
    a.peers.push_back(*peer);
  }
  return a;
}

}  // namespace kestra::tracker
