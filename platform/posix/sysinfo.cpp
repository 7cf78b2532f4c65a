/*
 * Collects a few host facts (the first IPv4 DNS server, an Ethernet MAC address, memory size in
 * MiB, the first CPU's top frequency and a disk caption) by reading small text files under the
 * etc, sys and proc roots given in Roots. Every file goes through ReadSmall and every directory
 * scan through SortedEntries, so the adapter or disk chosen stays the same from run to run. Each
 * reader returns 0, an all-zero MAC or an empty string when its files are missing or malformed,
 * and Query assigns all five fields regardless.
 */
#include "platform/sysinfo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::sysinfo {
namespace {

namespace fs = std::filesystem;

// Every file read here is small; anything longer is not what we expect.
constexpr std::size_t kMaxReadBytes = 64 * 1024;

// The buffer is sized to the cap up front and shrunk to the bytes actually read, so a longer file
// yields its first kMaxReadBytes and still returns true; false only when the file cannot be
// opened.
bool ReadSmall(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(kMaxReadBytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// NUL bytes count as blanks too, and s is taken by value so the pops work on a copy.
std::string Trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0 || c == 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// More than 20 characters is refused before parsing, and strtoull must consume the whole trimmed
// text, so "12 kB" fails; clearing errno first lets an out-of-range value be told from a real one.
bool ParseUnsigned(const std::string& text, int base, std::uint64_t& out) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

bool ParseDotted(const std::string& text, std::uint32_t& out) {
  std::uint32_t v = 0;
  std::size_t part = 0, i = 0;
  while (part < 4) {
    std::size_t digits = 0;
    std::uint32_t n = 0;
    // The three-digit limit keeps n small; "1234.0.0.0" then fails because its fourth digit is not
    // a dot.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 3) {
      n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || n > 255) return false;
    v = (v << 8) | n;
    if (++part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out = v;
  return true;
}

// Directory entries in name order, so "first" means the same on every run.
std::vector<std::string> SortedEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Any error ends the scan quietly, so a missing directory gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
    // The check comes after the push, so at most 4097 names are kept and sorted.
    if (names.size() > 4096) break;
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::uint32_t FirstDnsServer(const Roots& roots) {
  std::string text;
  if (!ReadSmall(fs::path(roots.etc) / "resolv.conf", text)) return 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with fewer than two words and any other key are skipped; an IPv6 nameserver fails
    // ParseDotted and the search goes on.
    if (!(words >> key >> value) || key != "nameserver") continue;
    std::uint32_t ip = 0;
    if (ParseDotted(value, ip)) return ip;
  }
  return 0;
}

bool FirstEthernetMac(std::array<std::uint8_t, 6>& mac, const Roots& roots) {
  mac.fill(0);
  const fs::path net = fs::path(roots.sys) / "class" / "net";
  // Adapters backed by a device come before virtual ones (bridges, veth).
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& name : SortedEntries(net)) {
      const fs::path dir = net / name;
      std::error_code ec;
      // exists() reports false on error as well, so an adapter whose device entry cannot be
      // checked is tried only in the second pass.
      if (fs::exists(dir / "device", ec) != (pass == 0)) continue;
      std::string type, address;
      std::uint64_t t = 0;
      // Type 1 is Ethernet; the loopback adapter has type 772.
      if (!ReadSmall(dir / "type", type) || !ParseUnsigned(type, 10, t) || t != 1) continue;
      if (!ReadSmall(dir / "address", address)) continue;
      address = Trim(address);
      std::array<std::uint8_t, 6> bytes{};
      // Only "aa:bb:cc:dd:ee:ff" is accepted: 17 characters, pair i at offset 3i, a colon after
      // every pair but the last. For "00:1a:2b:3c:4d:5e", i=2 parses "2b" at offset 6 and checks
      // the colon at 8.
      bool ok = address.size() == 17;
      for (std::size_t i = 0; ok && i < 6; ++i) {
        std::uint64_t b = 0;
        ok = (i == 5 || address[i * 3 + 2] == ':') && ParseUnsigned(address.substr(i * 3, 2), 16, b);
        bytes[i] = static_cast<std::uint8_t>(b);
      }
      // An all-zero address is skipped like a malformed one; mac is replaced only on success and
      // otherwise stays zero from the fill.
      if (!ok || std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) continue;
      mac = bytes;
      return true;
    }
  }
  return false;
}

std::uint16_t PhysicalMemoryMib(const Roots& roots) {
  // The memory blocks the kernel brought online add up to what is installed;
  // MemTotal leaves out what the kernel keeps for itself.
  const fs::path blocks = fs::path(roots.sys) / "devices" / "system" / "memory";
  std::string size_text;
  std::uint64_t block_bytes = 0;
  // block_size_bytes is hexadecimal, hence base 16.
  if (ReadSmall(blocks / "block_size_bytes", size_text) && ParseUnsigned(size_text, 16, block_bytes) &&
      block_bytes != 0) {
    std::uint64_t total = 0;
    for (const std::string& name : SortedEntries(blocks)) {
      // Only memoryN entries are blocks; block_size_bytes and other files in the directory are
      // skipped.
      if (name.rfind("memory", 0) != 0) continue;
      std::string online;
      if (ReadSmall(blocks / name / "online", online) && Trim(online) == "1") total += block_bytes;
    }
    // Bytes to MiB: 32 online blocks of 0x8000000 bytes sum to 4 GiB and give 4096.
    if (total != 0) return static_cast<std::uint16_t>(total >> 20);
  }
  std::string meminfo;
  if (!ReadSmall(fs::path(roots.proc) / "meminfo", meminfo)) return 0;
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream words(line.substr(9));
    std::string number, unit;
    std::uint64_t kib = 0;
    // Only the first MemTotal line counts and its unit must be kB; kib >> 10 gives MiB, so 8000000
    // kB yields 7812.
    if (words >> number >> unit && unit == "kB" && ParseUnsigned(number, 10, kib)) {
      return static_cast<std::uint16_t>(kib >> 10);
    }
    return 0;
  }
  return 0;
}

std::uint16_t FirstCpuMaxMhz(const Roots& roots) {
  std::string text;
  std::uint64_t khz = 0;
  const fs::path freq = fs::path(roots.sys) / "devices" / "system" / "cpu" / "cpu0" / "cpufreq" / "cpuinfo_max_freq";
  // cpuinfo_max_freq holds kHz; a value whose MHz would not fit 16 bits falls back to cpuinfo.
  if (ReadSmall(freq, text) && ParseUnsigned(text, 10, khz) && khz / 1000 <= 0xFFFF) {
    return static_cast<std::uint16_t>(khz / 1000);
  }
  // Without a frequency driver (virtual machines) the first processor's
  // "cpu MHz" line is the best there is.
  if (!ReadSmall(fs::path(roots.proc) / "cpuinfo", text)) return 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("cpu MHz", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    // Only the first "cpu MHz" line is used; a malformed one ends the search with 0.
    if (colon == std::string::npos) return 0;
    const std::string value = Trim(line.substr(colon + 1));
    std::uint64_t mhz = 0;
    // Only the integer part is parsed: "2399.998" gives 2399.
    if (!ParseUnsigned(value.substr(0, value.find('.')), 10, mhz) || mhz > 0xFFFF) return 0;
    return static_cast<std::uint16_t>(mhz);
  }
  return 0;
}

std::string FirstDiskCaption(const Roots& roots) {
  const fs::path block = fs::path(roots.sys) / "block";
  for (const std::string& name : SortedEntries(block)) {
    // Loop and RAM disks have no device behind them.
    std::error_code ec;
    if (!fs::exists(block / name / "device", ec)) continue;
    std::string model, vendor;
    // Either read may fail, leaving its string empty; model wins, vendor is the fallback.
    ReadSmall(block / name / "device" / "model", model);
    ReadSmall(block / name / "device" / "vendor", vendor);
    std::string caption = Trim(model);
    if (caption.empty()) caption = Trim(vendor);
    if (caption.empty()) continue;
    // Trimming removed control bytes at the ends; any left inside become spaces.
    for (char& c : caption) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return caption.substr(0, kMaxCaptionBytes);
  }
  return {};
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
