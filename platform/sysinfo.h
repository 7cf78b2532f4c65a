// What the statistics report says about the host: its first DNS server,
// the MAC address of its first Ethernet adapter, physical memory, the first
// processor's maximum clock and the first disk's caption. Read from /proc,
// /sys and /etc/resolv.conf under roots a test may point elsewhere; a query
// that fails leaves its field 0 (empty for the caption).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform::sysinfo {

struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
};

inline constexpr std::size_t kMaxCaptionBytes = 23;

struct HostInfo {
  std::uint32_t dns = 0;  // IPv4 number, first dotted part most significant
  std::array<std::uint8_t, 6> mac{};
  std::uint16_t memory_mib = 0;
  std::uint16_t cpu_mhz = 0;
  std::string disk_caption;  // at most kMaxCaptionBytes
};

std::uint32_t FirstDnsServer(const Roots& roots = {});
// false (and mac all zero) when no Ethernet adapter has an address.
bool FirstEthernetMac(std::array<std::uint8_t, 6>& mac, const Roots& roots = {});
std::uint16_t PhysicalMemoryMib(const Roots& roots = {});
std::uint16_t FirstCpuMaxMhz(const Roots& roots = {});
std::string FirstDiskCaption(const Roots& roots = {});

HostInfo Query(const Roots& roots = {});

}  // namespace platform::sysinfo
