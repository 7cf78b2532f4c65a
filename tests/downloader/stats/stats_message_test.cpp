// Message 110 byte for byte, the statistics query and the log summary, all
// built from one picture of a download.
#include <gtest/gtest.h>

#include <cstring>

#include "downloader/p2p/stats_message.h"
#include "downloader/stats/stat_snapshot.h"

namespace zelt {
namespace {

namespace tm = tracker_msg;

std::uint64_t LittleEndian(const std::string& d, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t k = size; k-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(d[at + k]);
  return v;
}

std::uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

StatSnapshot Sample() {
  StatSnapshot s;
  s.task_name = "client_patch";
  s.version = 27233;
  s.uid = 42;
  s.local_address = "127.0.0.5";
  s.http_threads = 0x104;  // only the low byte is sent
  s.begin_state = kRunContinue;
  s.end_state = kRunFinish;
  s.start_time = 1700000000;
  s.end_time = 1700000100;
  s.peer_bytes = 0x0102030405060708ull;
  s.http_bytes = 3 * 1024 * 1024;
  s.verified_fraction = 0.5;
  s.cdn = {Ip(127, 0, 0, 1), Ip(127, 0, 0, 2)};
  s.host.dns = Ip(127, 0, 0, 53);
  s.host.mac = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
  s.host.memory_mib = 16384;
  s.host.cpu_mhz = 3600;
  s.host.disk_caption = "QEMU HARDDISK";
  for (std::size_t i = 0; i < s.averages.size(); ++i) s.averages[i] = static_cast<float>(i) * 1.5f;
  return s;
}

std::string Unscrambled(const std::string& datagram) {
  std::string d = datagram;
  tm::ScrambleStatsBody(d);
  return d;
}

TEST(StatsMessage, EveryFieldAtItsOffsetAfterUnscrambling) {
  StatSnapshot s = Sample();
  tm::DownloadStats m = StatsMessage(s);
  m.header.seq = 7;
  m.header.uid = 42;
  m.header.token = 0xCAFEBABE;
  const std::string wire = tm::EncodeDownloadStats(m);
  ASSERT_EQ(wire.size(), 184u);
  const std::string d = Unscrambled(wire);

  struct Field {
    const char* name;
    std::size_t offset, size;
    std::uint64_t value;
  } fields[] = {
      {"type", 0, 4, 110},
      {"seq", 4, 4, 7},
      {"uid", 8, 4, 42},
      {"token", 12, 4, 0xCAFEBABE},
      {"length", 16, 4, 164},
      {"begin state", 20, 1, kRunContinue},
      {"end state", 21, 1, kRunFinish},
      {"http threads (low byte)", 22, 1, 0x04},
      {"zero after threads", 23, 1, 0},
      {"dns", 24, 4, Ip(127, 0, 0, 53)},
      {"zero block", 28, 8, 0},
      {"peer bytes", 36, 8, 0x0102030405060708ull},
      {"http bytes", 44, 8, 3 * 1024 * 1024},
      {"start", 52, 8, 1700000000},
      {"end", 60, 8, 1700000100},
      {"cdn count", 68, 4, 2},
      {"version", 72, 4, 27233},
      {"cdn 0", 76, 4, Ip(127, 0, 0, 1)},
      {"cdn 1", 80, 4, Ip(127, 0, 0, 2)},
      {"cdn 2 empty", 84, 4, 0},
      {"cdn 7 empty", 104, 4, 0},
      {"mac 0-3", 108, 4, 0x11AC4202},
      {"mac 4-5", 112, 2, 0x0200},
      {"zero after mac", 114, 2, 0},
      {"memory", 116, 2, 16384},
      {"cpu", 118, 2, 3600},
      {"caption NUL", 133, 1, 0},
      {"caption tail", 136, 8, 0},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(LittleEndian(d, f.offset, f.size), f.value) << f.name;
  }
  EXPECT_EQ(d.substr(120, 13), "QEMU HARDDISK");
  for (std::size_t i = 0; i < 10; ++i) {
    float v;
    const std::uint32_t bits = static_cast<std::uint32_t>(LittleEndian(d, 144 + 4 * i, 4));
    std::memcpy(&v, &bits, sizeof v);
    EXPECT_EQ(v, static_cast<float>(i) * 1.5f) << "average " << i;
  }
  // The header goes in clear; every body byte is XORed with 0xE7.
  EXPECT_EQ(wire.substr(0, 20), d.substr(0, 20));
  for (std::size_t i = 20; i < wire.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint8_t>(wire[i]), static_cast<std::uint8_t>(d[i] ^ 0xE7)) << i;
  }
}

TEST(StatsMessage, DecodesWhatItEncodes) {
  tm::DownloadStats m = StatsMessage(Sample());
  m.header.uid = 9;
  m.header.token = 5;
  auto back = tm::DecodeDownloadStats(tm::EncodeDownloadStats(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.uid, 9);
  EXPECT_EQ(back->header.token, 5u);
  EXPECT_EQ(back->peer_bytes, m.peer_bytes);
  EXPECT_EQ(back->http_bytes, m.http_bytes);
  EXPECT_EQ(back->start_time, m.start_time);
  EXPECT_EQ(back->end_time, m.end_time);
  EXPECT_EQ(back->cdn, m.cdn);
  EXPECT_EQ(back->mac, m.mac);
  EXPECT_EQ(back->disk_caption, "QEMU HARDDISK");
  EXPECT_EQ(back->averages, m.averages);
}

TEST(StatsMessage, RefusesWhatIsNotAStatisticsMessage) {
  const std::string good = tm::EncodeDownloadStats(StatsMessage(Sample()));
  std::string wrong_type = good;
  wrong_type[0] = 105;
  std::string wrong_length = good;
  wrong_length[16] = 100;
  struct Case {
    const char* name;
    std::string datagram;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 20)},
      {"one byte short", good.substr(0, 183)},
      {"one byte long", good + "x"},
      {"other type", wrong_type},
      {"length field disagrees", wrong_length},
  };
  for (const Case& c : cases) EXPECT_FALSE(tm::DecodeDownloadStats(c.datagram)) << c.name;
}

TEST(StatsMessage, CaptionIsCutToFitItsNul) {
  StatSnapshot s = Sample();
  s.host.disk_caption = std::string(40, 'D');
  const std::string d = Unscrambled(tm::EncodeDownloadStats(StatsMessage(s)));
  EXPECT_EQ(d.substr(120, 23), std::string(23, 'D'));
  EXPECT_EQ(d[143], '\0');
}

TEST(StatsMessage, AtMostEightCdnAddressesMostUsedFirst) {
  StatSnapshot s = Sample();
  s.cdn.clear();
  for (int i = 1; i <= 11; ++i) s.cdn.push_back(Ip(127, 0, 1, i));
  const std::string d = Unscrambled(tm::EncodeDownloadStats(StatsMessage(s)));
  EXPECT_EQ(LittleEndian(d, 68, 4), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(LittleEndian(d, 76 + 4 * i, 4), Ip(127, 0, 1, static_cast<int>(i + 1)));
  const std::string url = StatQueryUrl("http://127.0.0.1/query", s);
  EXPECT_NE(url.find("&http7=127.0.1.8"), std::string::npos);
  EXPECT_EQ(url.find("&http8="), std::string::npos);
}

TEST(StatQuery, KeysInOrder) {
  const std::string url = StatQueryUrl("http://127.0.0.1:8080/query", Sample());
  EXPECT_EQ(url,
            "http://127.0.0.1:8080/query?file=client_patch&version=27233&id=42&addr=127.0.0.5&dns=127.0.0.53"
            "&p2p=72623859790382856&http=3145728&start=1700000000&end=1700000100&httpspeed=30kb/s"
            "&p2pspeed=709217380765kb/s&percent=50.000000&beginstate=Continue&endstate=Finish"
            "&http0=127.0.0.1&http1=127.0.0.2");
}

TEST(StatQuery, EdgeValues) {
  struct Case {
    const char* name;
    void (*change)(StatSnapshot&);
    const char* expected_part;
  } cases[] = {
      {"no torrent parameter", [](StatSnapshot& s) { s.task_name.clear(); }, "?file=zqx&"},
      {"no second passed", [](StatSnapshot& s) { s.end_time = s.start_time; }, "&httpspeed=0kb/s&p2pspeed=0kb/s&"},
      {"end before start", [](StatSnapshot& s) { s.end_time = s.start_time - 5; }, "&httpspeed=0kb/s&"},
      {"unset end state", [](StatSnapshot& s) { s.end_state = kRunUnset; }, "&endstate=Unknown"},
      {"failed end state", [](StatSnapshot& s) { s.end_state = kRunFail; }, "&endstate=Fail"},
      {"odd begin state", [](StatSnapshot& s) { s.begin_state = 9; }, "&beginstate=Unknown&"},
      {"complete", [](StatSnapshot& s) { s.verified_fraction = 1.0; }, "&percent=100.000000&"},
      {"no DNS server", [](StatSnapshot& s) { s.host.dns = 0; }, "&dns=0.0.0.0&"},
  };
  for (const Case& c : cases) {
    StatSnapshot s = Sample();
    c.change(s);
    EXPECT_NE(StatQueryUrl("http://127.0.0.1/query", s).find(c.expected_part), std::string::npos) << c.name;
  }
}

TEST(StatSummary, NamesTotalsStatesAndCdnAddresses) {
  StatSnapshot s = Sample();
  s.peer_bytes = 3 * 1024 * 1024;
  s.upload_bytes = 1024 * 1024;
  const std::string text = StatSummary(s);
  for (const char* part : {"ReportDownloadStat:\ndns=127.0.0.53\n", "\np2p=3145728\nhttp=3145728\ntotal=6291456\n",
                           "\nupload=1048576\np2p/total=0.500000\n", "\nspeed=61kb/s\n", "\ntime spended=100s\n",
                           "\nbeginstate=Continue endstate=Finish\n", "\nmacaddr=02-42-AC-11-00-02\n",
                           "\nharddiskcaption=QEMU HARDDISK\nmemorycapacity=16384\ncpumaxclockspeed=3600\n",
                           "http0=127.0.0.1\nhttp1=127.0.0.2\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(BeginState, FromTheBytesOnDisk) {
  struct Case {
    std::uint64_t complete, total;
    const char* word;
  } cases[] = {{0, 100, "Begin"}, {40, 100, "Continue"}, {100, 100, "Complete"}, {0, 0, "Complete"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(RunStateWord(BeginStateOf(c.complete, c.total)), c.word) << c.complete << "/" << c.total;
  }
}

}  // namespace
}  // namespace zelt
