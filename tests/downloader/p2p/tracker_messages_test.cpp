// The tracker datagrams: what is encoded decodes to the same values, byte
// offsets are where a tracker reads them, and malformed datagrams are refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "downloader/p2p/tracker_messages.h"

namespace {

namespace tm = zelt::tracker_msg;

std::uint32_t At32(const std::string& d, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(d[at + k]);
  return v;
}

void Set32(std::string& d, std::size_t at, std::uint32_t v) {
  std::string bytes;
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  d.replace(at, 4, bytes);
}

tm::PeerRecord Record(std::int32_t uid, std::uint32_t udp_ip, std::uint16_t udp_port, std::uint32_t tcp_ip,
                      std::uint16_t tcp_port) {
  return {uid, udp_ip, udp_port, tcp_ip, tcp_port};
}

TEST(TrackerMessages, LoginLaysOutItsFieldsLittleEndian) {
  tm::Login m;
  m.header = tm::MakeHeader(tm::kLogin, 7, -1, 0);
  m.listen_port = 0x1234;
  m.tcp_ip = 0x7F000001;
  m.tcp_port = 40001;
  for (int i = 0; i < 16; ++i) m.digest[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string d = tm::EncodeLogin(m);
  // A Login is 48 bytes, a 20-byte header and a 28-byte body; the header's length field at 16
  // holds that 28, and uid -1 reads back as 0xFFFFFFFF.
  ASSERT_EQ(d.size(), 48u);
  EXPECT_EQ(At32(d, 0), 100u);
  EXPECT_EQ(At32(d, 4), 7u);
  EXPECT_EQ(At32(d, 8), 0xFFFFFFFFu);
  EXPECT_EQ(At32(d, 16), 28u);
  // The 16-bit listen port takes a four-byte slot, low byte first, so 0x1234 gives 34 12 00 00 at
  // 20 to 23.
  EXPECT_EQ(static_cast<std::uint8_t>(d[20]), 0x34);
  EXPECT_EQ(static_cast<std::uint8_t>(d[21]), 0x12);
  EXPECT_EQ(d[22], 0);
  EXPECT_EQ(d[23], 0);
  EXPECT_EQ(static_cast<std::uint8_t>(d[24]), 0x01);  // 127.0.0.1 as a little-endian number
  EXPECT_EQ(static_cast<std::uint8_t>(d[27]), 0x7F);
  // The TCP port is a full 32-bit word at 28, so 40001 reads back whole with At32.
  EXPECT_EQ(At32(d, 28), 40001u);
  // The 16-byte digest fills 32 to 47: 0xA0 lands at 32 and 0xAF, the sixteenth, at 47.
  EXPECT_EQ(static_cast<std::uint8_t>(d[32]), 0xA0);
  EXPECT_EQ(static_cast<std::uint8_t>(d[47]), 0xAF);

  auto back = tm::DecodeLogin(d);
  ASSERT_TRUE(back);
  tm::PacketHeader want = m.header;
  want.length = 28;  // the encoder fills in the body length
  EXPECT_EQ(back->header, want);
  EXPECT_EQ(back->listen_port, m.listen_port);
  EXPECT_EQ(back->tcp_ip, m.tcp_ip);
  EXPECT_EQ(back->tcp_port, m.tcp_port);
  EXPECT_EQ(back->digest, m.digest);
}

TEST(TrackerMessages, TrackerMessagesRoundTrip) {
  tm::LoginAck ack;
  ack.header = tm::MakeHeader(tm::kLoginAck, 1, 0, 0);
  ack.result = 0;
  ack.uid = 42;
  ack.token = 0xDEADBEEF;
  const std::string a = tm::EncodeLoginAck(ack);
  // 32 bytes is the 20-byte header plus a 12-byte body, the same 12 the decoded length field
  // holds.
  ASSERT_EQ(a.size(), 32u);
  auto ack2 = tm::DecodeLoginAck(a);
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->uid, 42);
  EXPECT_EQ(ack2->token, 0xDEADBEEFu);
  EXPECT_EQ(ack2->header.length, 12u);

  tm::NewPeers np;
  np.header = tm::MakeHeader(tm::kNewPeers, 2, 0, 0);
  np.count = 3;
  np.records[0] = Record(5, 0x7F000002, 5000, 0x7F000003, 6000);
  np.records[1] = Record(6, 0x7F000004, 65535, 0x7F000004, 1);
  np.records[2] = Record(-3, 1, 2, 3, 4);
  const std::string n = tm::EncodeNewPeers(np);
  ASSERT_EQ(n.size(), 344u);
  auto np2 = tm::DecodeNewPeers(n);
  ASSERT_TRUE(np2);
  EXPECT_EQ(np2->count, 3);
  // used() is how many record slots count selects, here all three that were filled.
  EXPECT_EQ(np2->used(), 3u);
  // The whole records array is compared, slots past count included.
  EXPECT_EQ(np2->records, np.records);

  tm::Holepunch hp;
  hp.header = tm::MakeHeader(tm::kHolepunch, 3, 0, 0);
  hp.from = Record(9, 0x7F000005, 7000, 0x7F000006, 8000);
  const std::string h = tm::EncodeHolepunch(hp);
  ASSERT_EQ(h.size(), 60u);
  // A client reads the uid and UDP address at 20..31 and the TCP address at 52..59.
  EXPECT_EQ(At32(h, 20), 9u);
  // Ports are read as 32-bit words here too, and bytes 32 to 51 between the UDP and TCP fields are
  // not checked.
  EXPECT_EQ(At32(h, 24), 0x7F000005u);
  EXPECT_EQ(At32(h, 28), 7000u);
  EXPECT_EQ(At32(h, 52), 0x7F000006u);
  EXPECT_EQ(At32(h, 56), 8000u);
  auto hp2 = tm::DecodeHolepunch(h);
  ASSERT_TRUE(hp2);
  EXPECT_EQ(hp2->from, hp.from);

  tm::HolepunchRequest rq;
  rq.header = tm::MakeHeader(tm::kHolepunchRequest, 4, 11, 99);
  rq.target = Record(12, 1, 2, 3, 4);
  rq.sender = Record(11, 5, 6, 7, 8);
  auto rq2 = tm::DecodeHolepunchRequest(tm::EncodeHolepunchRequest(rq));
  ASSERT_TRUE(rq2);
  EXPECT_EQ(rq2->target, rq.target);
  EXPECT_EQ(rq2->sender, rq.sender);
  // These checks show MakeHeader takes type, seq, uid and token in that order; 40 is the body
  // length the encoder wrote for two records.
  EXPECT_EQ(rq2->header.seq, 4u);
  EXPECT_EQ(rq2->header.uid, 11);
  EXPECT_EQ(rq2->header.token, 99u);
  EXPECT_EQ(rq2->header.length, 40u);

  tm::ReportPercent rp;
  rp.header = tm::MakeHeader(tm::kReportPercent, 5, 11, 99);
  rp.percent = 57;
  const std::string r = tm::EncodeReportPercent(rp);
  // A header plus four bytes: the percent byte at 20, then three zero bytes at 21 to 23.
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(r.substr(21), std::string(3, '\0'));
  auto rp2 = tm::DecodeReportPercent(r);
  ASSERT_TRUE(rp2);
  EXPECT_EQ(rp2->percent, 57);

  // The three header-only types share one 20-byte form, and DecodeClientHeader returns the header
  // itself.
  for (std::uint32_t type : {tm::kRequestPeerInfo, tm::kLogout, tm::kHeartbeat}) {
    const std::string d = tm::EncodeHeaderOnly(tm::MakeHeader(type, 6, 11, 99));
    ASSERT_EQ(d.size(), 20u);
    auto back = tm::DecodeClientHeader(d);
    ASSERT_TRUE(back) << type;
    EXPECT_EQ(back->type, type);
    EXPECT_EQ(back->uid, 11);
    EXPECT_EQ(back->token, 99u);
  }
}

// count is signed and used() clamps it to 0..16: negative counts, INT_MIN too, give 0, and
// anything over 16 gives 16, while encode then decode still succeeds for every such count.
TEST(TrackerMessages, NewPeersCountIsBoundedBySlots) {
  tm::NewPeers np;
  np.header = tm::MakeHeader(tm::kNewPeers, 0, 0, 0);
  struct Case {
    std::int32_t count;
    std::size_t used;
  } cases[] = {{0, 0}, {-1, 0}, {-2147483647 - 1, 0}, {1, 1}, {16, 16}, {17, 16}, {2147483647, 16}};
  for (const Case& c : cases) {
    np.count = c.count;
    auto back = tm::DecodeNewPeers(tm::EncodeNewPeers(np));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->used(), c.used) << c.count;
  }
}

// Each case breaks one valid datagram; every one must be refused.
TEST(TrackerMessages, MalformedDatagramsAreRefused) {
  // Each valid datagram is built from default bodies; the cases below each change one thing in a
  // copy of one of them.
  tm::Login login;
  login.header = tm::MakeHeader(tm::kLogin, 1, -1, 0);
  const std::string good_login = tm::EncodeLogin(login);
  tm::ReportPercent rp;
  rp.header = tm::MakeHeader(tm::kReportPercent, 1, 3, 4);
  const std::string good_report = tm::EncodeReportPercent(rp);
  tm::HolepunchRequest rq;
  rq.header = tm::MakeHeader(tm::kHolepunchRequest, 1, 3, 4);
  const std::string good_request = tm::EncodeHolepunchRequest(rq);
  tm::LoginAck ack;
  ack.header = tm::MakeHeader(tm::kLoginAck, 1, 0, 0);
  const std::string good_ack = tm::EncodeLoginAck(ack);
  tm::NewPeers np;
  np.header = tm::MakeHeader(tm::kNewPeers, 1, 0, 0);
  const std::string good_peers = tm::EncodeNewPeers(np);
  tm::Holepunch hp;
  hp.header = tm::MakeHeader(tm::kHolepunch, 1, 0, 0);
  const std::string good_punch = tm::EncodeHolepunch(hp);
  const std::string good_beat = tm::EncodeHeaderOnly(tm::MakeHeader(tm::kHeartbeat, 1, 3, 4));

  using Check = std::function<bool(const std::string&)>;
  const Check login_ok = [](const std::string& d) { return tm::DecodeLogin(d).has_value(); };
  const Check report_ok = [](const std::string& d) { return tm::DecodeReportPercent(d).has_value(); };
  const Check request_ok = [](const std::string& d) { return tm::DecodeHolepunchRequest(d).has_value(); };
  const Check ack_ok = [](const std::string& d) { return tm::DecodeLoginAck(d).has_value(); };
  const Check peers_ok = [](const std::string& d) { return tm::DecodeNewPeers(d).has_value(); };
  const Check punch_ok = [](const std::string& d) { return tm::DecodeHolepunch(d).has_value(); };
  const Check client_ok = [](const std::string& d) { return tm::DecodeClientHeader(d).has_value(); };
  const Check header_ok = [](const std::string& d) { return tm::DecodeHeader(d).has_value(); };

  // d is taken by value, so the good datagrams stay unchanged for later cases and for the checks
  // after the loop.
  auto with32 = [](std::string d, std::size_t at, std::uint32_t v) {
    Set32(d, at, v);
    return d;
  };
  // The cases show DecodeHeader refuses fewer than 20 or more than 512 bytes, Login, ReportPercent
  // and the heartbeat must be exactly their size with a matching length field, a percent over 100
  // is refused, and each decoder refuses a type that is not its own.
  struct Case {
    const char* name;
    std::string datagram;
    Check decode;
  } cases[] = {
      {"empty", "", header_ok},
      {"short header", std::string(19, '\0'), header_ok},
      {"over 512 bytes", std::string(513, '\0'), header_ok},
      {"login one short", good_login.substr(0, 47), login_ok},
      {"login one long", good_login + "x", login_ok},
      {"login wrong length field", with32(good_login, 16, 29), login_ok},
      {"login wrong type", with32(good_login, 0, 101), login_ok},
      {"report one short", good_report.substr(0, 23), report_ok},
      {"report over 100", [&] { std::string d = good_report; d[20] = char(101); return d; }(), report_ok},
      {"holepunch request short", good_request.substr(0, 59), request_ok},
      {"login ack short", good_ack.substr(0, 31), ack_ok},
      {"login ack of another type", with32(good_ack, 0, 300), ack_ok},
      {"new peers one short", good_peers.substr(0, 343), peers_ok},
      {"new peers over 512", good_peers + std::string(200, 'x'), peers_ok},
      {"holepunch short", good_punch.substr(0, 59), punch_ok},
      {"heartbeat with a body", good_beat + "x", client_ok},
      {"heartbeat length field", with32(good_beat, 16, 4), client_ok},
      {"unknown client type", with32(good_beat, 0, 106), client_ok},
      {"statistics too short", with32(with32(good_beat, 0, 110), 16, 0), client_ok},
  };
  // The case name goes into the failure message, so a datagram that wrongly decodes is named.
  for (const Case& c : cases) EXPECT_FALSE(c.decode(c.datagram)) << c.name;
  // The untouched datagrams decode, so each case above fails for its one fault.
  EXPECT_TRUE(login_ok(good_login));
  EXPECT_TRUE(report_ok(good_report));
  EXPECT_TRUE(request_ok(good_request));
  // Unlike Login, which refuses a single extra byte, the LoginAck decoder ignores bytes after its
  // 32.
  EXPECT_TRUE(ack_ok(good_ack + "extra"));  // a tracker may send more than we read
  EXPECT_TRUE(peers_ok(good_peers));
  EXPECT_TRUE(punch_ok(good_punch));
  EXPECT_TRUE(client_ok(good_beat));
  // Type 110 with a length field of 164 and a 164-byte body decodes, while the same type with
  // length 0 is refused as too short.
  std::string stats = with32(with32(good_beat, 0, 110), 16, 164) + std::string(164, '\0');
  EXPECT_TRUE(client_ok(stats));
}

TEST(TrackerMessages, ConnectableAddresses) {
  struct Case {
    std::uint32_t ip;
    std::uint16_t port;
    bool ok;
  } cases[] = {
      {0x7F000001, 4000, true},   {0x0A000001, 1, true},       {0xDFFFFFFF, 80, true},
      {0x00000000, 4000, false},  {0xFFFFFFFF, 4000, false},   {0xE0000001, 4000, false},
      {0xEFFFFFFF, 4000, false},  {0x7F000001, 0, false},      {0xF0000000, 4000, true},
  };
  // IpText only labels a failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(tm::IsConnectableAddress(c.ip, c.port), c.ok) << tm::IpText(c.ip);
}

}  // namespace
