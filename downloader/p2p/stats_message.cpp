/*
 * Lays out the statistics datagram field by field, little-endian at fixed offsets, and reads it
 * back at the same offsets. Encoding writes the 20-byte header in the clear, then the body, then
 * scrambles the body. Decoding checks size, type and length on the clear header before
 * unscrambling a copy. Gaps are written as zero and skipped on reading.
 */
#include "downloader/p2p/stats_message.h"

#include <algorithm>
#include <cstring>

namespace zelt::tracker_msg {
namespace {

// The low byte goes first, e.g. PutN(out, 0x0102, 2) appends 02 then 01.
void PutN(std::string& out, std::uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}
std::uint64_t GetN(std::string_view d, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Reads from the highest byte down, so each shift moves earlier bytes lower, mirroring PutN.
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(d[at + static_cast<std::size_t>(k)]);
  return v;
}
// memcpy carries the float's bit pattern across without breaking aliasing rules.
std::uint32_t FloatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float BitsFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

// Starts after the header, so type and length stay readable. Applying it twice restores the body.
void ScrambleStatsBody(std::string& datagram) {
  for (std::size_t i = kHeaderBytes; i < datagram.size(); ++i) {
    datagram[i] = static_cast<char>(static_cast<std::uint8_t>(datagram[i]) ^ kStatsScrambleKey);
  }
}

std::string EncodeDownloadStats(const DownloadStats& m) {
  std::string out;
  out.reserve(kDownloadStatsBytes);
  PutN(out, kDownloadStats, 4);
  PutN(out, m.header.seq, 4);
  PutN(out, static_cast<std::uint32_t>(m.header.uid), 4);
  PutN(out, m.header.token, 4);
  PutN(out, kDownloadStatsBytes - kHeaderBytes, 4);
  out.push_back(static_cast<char>(m.begin_state));
  out.push_back(static_cast<char>(m.end_state));
  out.push_back(static_cast<char>(m.http_threads));
  // Byte 23 pads the three one-byte fields so that dns starts at offset 24.
  out.push_back('\0');
  PutN(out, m.dns, 4);
  // Offsets 28 to 35 are sent as zero, and decoding skips them.
  PutN(out, 0, 8);
  PutN(out, m.peer_bytes, 8);
  PutN(out, m.http_bytes, 8);
  PutN(out, static_cast<std::uint64_t>(m.start_time), 8);
  PutN(out, static_cast<std::uint64_t>(m.end_time), 8);
  PutN(out, m.cdn_count, 4);
  PutN(out, m.version, 4);
  for (std::uint32_t ip : m.cdn) PutN(out, ip, 4);
  for (std::uint8_t b : m.mac) out.push_back(static_cast<char>(b));
  // Offsets 114 and 115 are zero, so memory_mib lands at 116.
  PutN(out, 0, 2);
  PutN(out, m.memory_mib, 2);
  PutN(out, m.cpu_mhz, 2);
  // The caption is cut to 23 bytes and at any embedded NUL, then padded to 24. Its last byte is
  // therefore always NUL.
  std::string caption = m.disk_caption.substr(0, kDiskCaptionBytes - 1);
  caption = caption.substr(0, caption.find('\0'));
  caption.resize(kDiskCaptionBytes, '\0');
  out += caption;
  for (float f : m.averages) PutN(out, FloatBits(f), 4);
  ScrambleStatsBody(out);
  return out;
}

std::optional<DownloadStats> DecodeDownloadStats(std::string_view datagram) {
  // The wrong size is rejected before any read, so every fixed offset below lies inside the
  // datagram.
  if (datagram.size() != kDownloadStatsBytes) return std::nullopt;
  // A copy is made because unscrambling writes in place.
  std::string d(datagram);
  DownloadStats m;
  m.header.type = static_cast<std::uint32_t>(GetN(d, 0, 4));
  m.header.seq = static_cast<std::uint32_t>(GetN(d, 4, 4));
  m.header.uid = static_cast<std::int32_t>(static_cast<std::uint32_t>(GetN(d, 8, 4)));
  m.header.token = static_cast<std::uint32_t>(GetN(d, 12, 4));
  m.header.length = static_cast<std::uint32_t>(GetN(d, 16, 4));
  // The header is checked in the clear, before the body is unscrambled.
  if (m.header.type != kDownloadStats || m.header.length != kDownloadStatsBytes - kHeaderBytes) return std::nullopt;
  ScrambleStatsBody(d);
  m.begin_state = static_cast<std::uint8_t>(d[20]);
  m.end_state = static_cast<std::uint8_t>(d[21]);
  m.http_threads = static_cast<std::uint8_t>(d[22]);
  m.dns = static_cast<std::uint32_t>(GetN(d, 24, 4));
  m.peer_bytes = GetN(d, 36, 8);
  m.http_bytes = GetN(d, 44, 8);
  m.start_time = static_cast<std::int64_t>(GetN(d, 52, 8));
  m.end_time = static_cast<std::int64_t>(GetN(d, 60, 8));
  m.cdn_count = static_cast<std::uint32_t>(GetN(d, 68, 4));
  m.version = static_cast<std::uint32_t>(GetN(d, 72, 4));
  for (std::size_t i = 0; i < kStatsCdnSlots; ++i) m.cdn[i] = static_cast<std::uint32_t>(GetN(d, 76 + 4 * i, 4));
  for (std::size_t i = 0; i < m.mac.size(); ++i) m.mac[i] = static_cast<std::uint8_t>(d[108 + i]);
  m.memory_mib = static_cast<std::uint16_t>(GetN(d, 116, 2));
  m.cpu_mhz = static_cast<std::uint16_t>(GetN(d, 118, 2));
  std::string_view caption(d.data() + 120, kDiskCaptionBytes);
  // find gives npos when there is no NUL. The min caps the caption at 23 bytes, matching what
  // encoding sends.
  m.disk_caption = std::string(caption.substr(0, std::min(caption.find('\0'), kDiskCaptionBytes - 1)));
  for (std::size_t i = 0; i < kStatsAverages; ++i) {
    m.averages[i] = BitsFloat(static_cast<std::uint32_t>(GetN(d, 144 + 4 * i, 4)));
  }
  return m;
}

}  // namespace zelt::tracker_msg
