// Host facts for the statistics report, read from fixture trees laid out
// like /proc, /sys and /etc, and once from the real machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/sysinfo.h"
#include "tests/support/temp_dir.h"

namespace platform::sysinfo {
namespace {

using kestra::test::TempDir;

// A fixture laid out like /proc, /sys and /etc under a temporary directory. The functions are
// pointed at it through Roots instead of the real root. File paths are relative to dir.
struct Tree {
  TempDir dir;
  Roots roots{dir / "proc", dir / "sys", dir / "etc"};
  Tree() {
    for (const std::string& root : {roots.proc, roots.sys, roots.etc}) std::filesystem::create_directories(root);
  }
  void File(const std::string& path, const std::string& content) const { dir.Write(path, content); }
  // Lays out sys/class/net/<name> with its type and address. A device directory is added only when
  // device is true, which is what sets device-backed adapters apart from virtual ones below.
  void Adapter(const std::string& name, const std::string& type, const std::string& mac, bool device) const {
    File("sys/class/net/" + name + "/type", type + "\n");
    File("sys/class/net/" + name + "/address", mac + "\n");
    if (device) std::filesystem::create_directories(dir / ("sys/class/net/" + name + "/device"));
  }
};

TEST(SysInfo, FirstDnsServer) {
  struct Case {
    const char* name;
    const char* resolv;  // nullptr: no file
    std::uint32_t dns;
  } cases[] = {
      {"no file", nullptr, 0},
      {"first IPv4 server", "# comment\nsearch lan\nnameserver 127.0.0.53\nnameserver 127.0.0.54\n", 0x7F000035},
      {"IPv6 server skipped", "nameserver ::1\nnameserver 127.1.2.3\n", 0x7F010203},
      {"no server", "search lan\n", 0},
      {"malformed addresses", "nameserver 300.1.1.1\nnameserver 1.2.3\nnameserver 1.2.3.4.5\n", 0},
      {"tab separated", "nameserver\t127.0.0.9\n", 0x7F000009},
  };
  for (const Case& c : cases) {
    Tree t;
    if (c.resolv != nullptr) t.File("etc/resolv.conf", c.resolv);
    EXPECT_EQ(FirstDnsServer(t.roots), c.dns) << c.name;
  }
}

TEST(SysInfo, FirstEthernetMac) {
  using Mac = std::array<std::uint8_t, 6>;
  struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    bool found;
    Mac mac;
  } cases[] = {
      {"no adapters", [](const Tree&) {}, false, {}},
      {"loopback only", [](const Tree& t) { t.Adapter("lo", "772", "00:00:00:00:00:00", false); }, false, {}},
      {"device-backed before virtual",
       [](const Tree& t) {
         // br0 is laid out first but has no device directory, so eth1 is chosen.
         t.Adapter("br0", "1", "02:00:00:00:00:01", false);
         t.Adapter("eth1", "1", "52:54:00:12:34:56", true);
       },
       true,
       {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
      {"name order among devices",
       [](const Tree& t) {
         // Among device-backed adapters the name decides, so eth0 wins although it was laid out
         // after eth1.
         t.Adapter("eth1", "1", "52:54:00:00:00:02", true);
         t.Adapter("eth0", "1", "52:54:00:00:00:01", true);
       },
       true,
       {0x52, 0x54, 0x00, 0x00, 0x00, 0x01}},
      {"virtual only", [](const Tree& t) { t.Adapter("veth0", "1", "aa:bb:cc:dd:ee:ff", false); }, true,
       {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"zero and malformed skipped",
       [](const Tree& t) {
         // A zero address, a non-hex digit, a dash separator and a non-numeric type each rule
         // their adapter out, leaving none.
         t.Adapter("eth0", "1", "00:00:00:00:00:00", true);
         t.Adapter("eth1", "1", "zz:54:00:00:00:01", true);
         t.Adapter("eth2", "1", "52-54-00-00-00-01", true);
         t.Adapter("wlan0", "not a number", "52:54:00:00:00:09", true);
       },
       false,
       {}},
  };
  for (const Case& c : cases) {
    Tree t;
    c.lay(t);
    // Prefilled with ones so that the expected all-zero result shows the array is cleared when
    // nothing is found.
    Mac mac{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(FirstEthernetMac(mac, t.roots), c.found) << c.name;
    EXPECT_EQ(mac, c.mac) << c.name;
  }
}

TEST(SysInfo, PhysicalMemory) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    std::uint16_t mib;
  } cases[] = {
      {"nothing readable", [](const Tree&) {}, 0},
      {"online memory blocks",
       [](const Tree& t) {
         t.File("sys/devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB, hexadecimal
         // Blocks 0, 1 and 3 are online: 3 × 128 MiB = 384, and the meminfo total is then not
         // used.
         for (int i = 0; i < 4; ++i) t.File("sys/devices/system/memory/memory" + std::to_string(i) + "/online", i == 2 ? "0\n" : "1\n");
         t.File("proc/meminfo", "MemTotal:        1000 kB\n");
       },
       384},
      {"meminfo when no blocks", [](const Tree& t) { t.File("proc/meminfo", "MemTotal:        2048000 kB\nMemFree: 1 kB\n"); },
       2000},
      {"malformed meminfo", [](const Tree& t) { t.File("proc/meminfo", "MemTotal: lots\n"); }, 0},
  };
  for (const Case& c : cases) {
    Tree t;
    c.lay(t);
    EXPECT_EQ(PhysicalMemoryMib(t.roots), c.mib) << c.name;
  }
}

TEST(SysInfo, FirstCpuMaxClock) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    std::uint16_t mhz;
  } cases[] = {
      {"nothing readable", [](const Tree&) {}, 0},
      {"frequency driver",
       [](const Tree& t) {
         // The driver's value is in kHz, so 3600000 gives 3600 MHz, and it is taken over cpuinfo's
         // 1200.
         t.File("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3600000\n");
         t.File("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 1200.000\n");
       },
       3600},
      {"cpuinfo fallback", [](const Tree& t) { t.File("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2399.998\n\nprocessor\t: 1\ncpu MHz\t\t: 800.000\n"); },
       2399},
      {"no clock line", [](const Tree& t) { t.File("proc/cpuinfo", "processor\t: 0\n"); }, 0},
      {"absurd value", [](const Tree& t) { t.File("proc/cpuinfo", "cpu MHz\t: 99999999\n"); }, 0},
  };
  for (const Case& c : cases) {
    Tree t;
    c.lay(t);
    EXPECT_EQ(FirstCpuMaxMhz(t.roots), c.mhz) << c.name;
  }
}

TEST(SysInfo, FirstDiskCaption) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> lay;
    std::string caption;
  } cases[] = {
      {"no disks", [](const Tree&) {}, ""},
      {"loop devices have no device",
       [](const Tree& t) { std::filesystem::create_directories(t.dir / "sys/block/loop0"); }, ""},
      {"model, trimmed and cut to 23",
       [](const Tree& t) {
         // loop0 has no device directory and is passed over. The sda model loses its trailing
         // blank and is cut to 23 bytes, and is taken over the vda vendor.
         std::filesystem::create_directories(t.dir / "sys/block/loop0");
         t.File("sys/block/sda/device/model", "Samsung SSD 860 EVO 500GB \n");
         t.File("sys/block/vda/device/vendor", "0x1af4\n");
       },
       "Samsung SSD 860 EVO 500"},
      {"vendor when no model", [](const Tree& t) { t.File("sys/block/vda/device/vendor", "0x1af4\n"); }, "0x1af4"},
  };
  for (const Case& c : cases) {
    Tree t;
    c.lay(t);
    EXPECT_EQ(FirstDiskCaption(t.roots), c.caption) << c.name;
  }
}

TEST(SysInfo, EmptyTreeLeavesEveryFieldZero) {
  Tree t;
  // With nothing readable, every field stays zero or empty.
  const HostInfo info = Query(t.roots);
  EXPECT_EQ(info.dns, 0u);
  EXPECT_EQ(info.mac, (std::array<std::uint8_t, 6>{}));
  EXPECT_EQ(info.memory_mib, 0);
  EXPECT_EQ(info.cpu_mhz, 0);
  EXPECT_EQ(info.disk_caption, "");
}

TEST(SysInfo, ThisMachine) {
  // Runs against the real machine and prints what it found, for the test log.
  const HostInfo info = Query();
  std::printf("dns=%08x memory=%u MiB cpu=%u MHz disk=\"%s\"\n", info.dns, info.memory_mib, info.cpu_mhz,
              info.disk_caption.c_str());
  // Every Linux has /proc/meminfo.
  EXPECT_GT(info.memory_mib, 0);
  EXPECT_LE(info.disk_caption.size(), kMaxCaptionBytes);
  // When resolv.conf names an IPv4 server, it is found.
  std::ifstream resolv("/etc/resolv.conf");
  std::string word, value;
  bool has_v4 = false;
  // Reads whitespace-separated words, and treats any nameserver value containing a dot as IPv4, as
  // the test understands it.
  while (resolv >> word) {
    if (word == "nameserver" && resolv >> value && value.find('.') != std::string::npos) has_v4 = true;
  }
  if (has_v4) {
    EXPECT_NE(info.dns, 0u);
  }
}

}  // namespace
}  // namespace platform::sysinfo
