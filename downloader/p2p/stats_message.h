// The download statistics message (type 110) a core sends its tracker when
// a download ends: 184 bytes, every body byte XORed with kStatsScrambleKey.
// Written once for the core, kestra-tracker and the fuzzers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/p2p/tracker_messages.h"

namespace zelt::tracker_msg {

inline constexpr std::uint8_t kStatsScrambleKey = 0xE7;
inline constexpr std::size_t kStatsCdnSlots = 8;
inline constexpr std::size_t kStatsAverages = 10;
inline constexpr std::size_t kDiskCaptionBytes = 24;  // with its NUL

struct DownloadStats {
  PacketHeader header;
  std::uint8_t begin_state = 0;
  std::uint8_t end_state = 0;
  std::uint8_t http_threads = 0;
  std::uint32_t dns = 0;
  std::uint64_t peer_bytes = 0;
  std::uint64_t http_bytes = 0;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  std::uint32_t cdn_count = 0;  // as sent; at most kStatsCdnSlots are meaningful
  std::uint32_t version = 0;
  std::array<std::uint32_t, kStatsCdnSlots> cdn{};
  std::array<std::uint8_t, 6> mac{};
  std::uint16_t memory_mib = 0;
  std::uint16_t cpu_mhz = 0;
  std::string disk_caption;  // at most kDiskCaptionBytes - 1 bytes are sent
  std::array<float, kStatsAverages> averages{};
};

// XORs every byte after the header with the key (its own inverse).
void ScrambleStatsBody(std::string& datagram);

// The scrambled datagram; the header's type and length are set here.
std::string EncodeDownloadStats(const DownloadStats& m);
// A datagram of exactly 184 bytes with type 110 and length 164, unscrambled;
// nullopt for anything else. The caption stops at its first NUL.
std::optional<DownloadStats> DecodeDownloadStats(std::string_view datagram);

}  // namespace zelt::tracker_msg
