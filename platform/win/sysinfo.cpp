/*
 * Gathers a host summary from Windows itself: the DNS server, Ethernet MAC, memory, CPU clock and
 * disk name. Query calls each reader in turn. A reader that fails gives 0, an all-zero MAC or an
 * empty text, and the others still run.
 */
#include "platform/sysinfo.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winioctl.h>

#include <vector>

#include "platform/charset.h"
#include "platform/net.h"

// The roots name where the Linux layer reads its files; the Windows layer
// asks the system itself, so they are not looked at here.
namespace platform::sysinfo {

std::uint32_t FirstDnsServer(const Roots&) {
  ULONG size = 0;
  // The first call passes no buffer and only learns the size the list needs.
  if (GetNetworkParams(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return 0;
  std::vector<unsigned char> memory(size);
  auto* info = reinterpret_cast<FIXED_INFO*>(memory.data());
  if (GetNetworkParams(info, &size) != NO_ERROR) return 0;
  // Only the head of the server list is read; a text that does not parse gives 0.
  const auto ip = net::ParseIpv4(info->DnsServerList.IpAddress.String);
  return ip ? *ip : 0;
}

bool FirstEthernetMac(std::array<std::uint8_t, 6>& mac, const Roots&) {
  mac.fill(0);
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<unsigned char> memory(size);
  auto* adapter = reinterpret_cast<IP_ADAPTER_INFO*>(memory.data());
  if (GetAdaptersInfo(adapter, &size) != NO_ERROR) return false;
  for (; adapter != nullptr; adapter = adapter->Next) {
    // Adapters that are not Ethernet, or that have other than six address bytes, are skipped. An
    // all-zero address is also skipped below, so the first real Ethernet address wins.
    if (adapter->Type != MIB_IF_TYPE_ETHERNET || adapter->AddressLength != 6) continue;
    bool zero = true;
    for (int i = 0; i < 6; ++i) {
      mac[static_cast<std::size_t>(i)] = adapter->Address[i];
      zero = zero && adapter->Address[i] == 0;
    }
    if (!zero) return true;
  }
  // When nothing matches, the MAC is cleared again, because the loop may have copied a zero
  // address into it.
  mac.fill(0);
  return false;
}

std::uint16_t PhysicalMemoryMib(const Roots&) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  // Shifting bytes right by 20 gives MiB, clamped to 16 bits. For example, 16 GiB gives 16384, and
  // 128 GiB (131072) gives 65535.
  const std::uint64_t mib = status.ullTotalPhys >> 20;
  return static_cast<std::uint16_t>(mib > 0xFFFF ? 0xFFFF : mib);
}

std::uint16_t FirstCpuMaxMhz(const Roots&) {
  DWORD mhz = 0, size = sizeof mhz;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"~MHz",
                   RRF_RT_REG_DWORD, nullptr, &mhz, &size) != ERROR_SUCCESS)
    return 0;
  return static_cast<std::uint16_t>(mhz > 0xFFFF ? 0xFFFF : mhz);
}

// The product name the first disk reports of itself.
std::string FirstDiskCaption(const Roots&) {
  // Access 0 asks for no read or write rights, which the property query does not need.
  HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) return {};
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<unsigned char> memory(4096);
  DWORD got = 0;
  std::string caption;
  if (DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, memory.data(),
                      static_cast<DWORD>(memory.size()), &got, nullptr) &&
      got >= sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(memory.data());
    const DWORD at = descriptor->ProductIdOffset;
    // An offset of 0 means there is no product id. The text runs to its null or to the end of the
    // returned bytes, whichever comes first.
    if (at != 0 && at < got) {
      for (DWORD i = at; i < got && memory[i] != 0; ++i) caption.push_back(static_cast<char>(memory[i]));
    }
  }
  CloseHandle(disk);
  while (!caption.empty() && caption.back() == ' ') caption.pop_back();
  // Once padding spaces are trimmed, the text goes through charset::CutGbk with kMaxCaptionBytes.
  return charset::CutGbk(caption, kMaxCaptionBytes);
}

HostInfo Query(const Roots& roots) {
  HostInfo info;
  info.dns = FirstDnsServer(roots);
  FirstEthernetMac(info.mac, roots);
  info.memory_mib = PhysicalMemoryMib(roots);
  info.cpu_mhz = FirstCpuMaxMhz(roots);
  info.disk_caption = FirstDiskCaption(roots);
  return info;
}

}  // namespace platform::sysinfo
