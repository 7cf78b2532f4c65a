// The requester against a real nginx and against the scripted server for the
// answers nginx will not give on demand (lies, stalls, cut connections).
#include "downloader/net/http_requester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "downloader/net/net_limits.h"
#include "platform/clock.h"
#include "tests/support/nginx_server.h"
#include "tests/support/linux_only.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"

namespace zelt {
namespace {

using kestra::test::NginxOptions;
using kestra::test::NginxServer;
using kestra::test::Script;
using kestra::test::ScriptServer;
using kestra::test::TempDir;

// Bytes that differ at every offset, so a piece delivered at a wrong
// offset never matches by chance.
std::string Pattern(std::size_t size) { return kestra::test::Content(size, 0); }

// Records what a request hands to its sink.
class RecordingSink : public HttpCallback {
 public:
  // Every piece is recorded before the decision, so a refused piece is also in pieces. Example
  // with refuse_after = 1: the first call sees size 1 and returns true, the second sees size 2 and
  // returns false, which is why the sink test expects exactly two pieces.
  bool OnData(const char* data, std::uint32_t length, std::uint32_t file_offset) override {
    pieces.emplace_back(file_offset, std::string(data, length));
    return refuse_after < 0 || static_cast<int>(pieces.size()) <= refuse_after;
  }
  // Sums every byte count the requester reports and asks it to stop on the first call once
  // stop_speed is set. The sink test expects that stop to end Get with kHttpSpeedStop.
  bool OnSpeedControl(std::uint32_t bytes) override {
    speed_bytes += bytes;
    return !stop_speed;
  }
  // Each head overwrites the previous one while heads keeps counting. After a followed redirect,
  // status holds only the last answer's code, but heads shows both answers arrived.
  void OnRecvHead(const std::string& header, const std::string& s, std::uint64_t length) override {
    head = header;
    status = s;
    content_length = length;
    ++heads;
  }
  // finishes counts calls so tests can require that OnFinish runs exactly once, on success and on
  // every failure path alike.
  void OnFinish(HttpRequester&, std::int32_t r) override {
    result = r;
    ++finishes;
  }
  // Pieces laid into a buffer at their offsets; false when pieces overlap or
  // leave gaps.
  bool Contiguous(std::uint64_t start, std::string& out) const {
    // Walks pieces in arrival order, so a piece starting before next (overlap) or after it (gap)
    // fails. Example with start 100: pieces (100, 30 bytes) and (130, 30 bytes) leave next at 160.
    // With no pieces it returns true and an empty out, which the failure cases rely on.
    std::uint64_t next = start;
    out.clear();
    for (const auto& [offset, data] : pieces) {
      if (offset != next) return false;
      out += data;
      next += data.size();
    }
    return true;
  }

  // Pairs of file offset and bytes, in the order OnData received them.
  std::vector<std::pair<std::uint32_t, std::string>> pieces;
  // A negative value never refuses.
  int refuse_after = -1;  // refuse the piece after this many
  bool stop_speed = false;
  std::uint64_t speed_bytes = 0;
  std::string head, status;
  std::uint64_t content_length = 0;
  int heads = 0, finishes = 0;
  // Starts at 999, a value no case expects, so an EXPECT_EQ on result passes only if OnFinish
  // wrote the expected code.
  std::int32_t result = 999;
};

// One nginx, one temp dir and one 100000-byte pattern are shared by every test in the suite. They
// are held through static pointers created in SetUpTestSuite and deleted in TearDownTestSuite.
class NginxRequester : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The same guard is repeated in SetUp, so each test passes through it as well as the suite
    // setup.
    KESTRA_LINUX_ONLY(kestra::test::kStartsNginx);
    dir_ = new TempDir();
    data_ = new std::string(Pattern(100000));
    dir_->Write("www/data.bin", *data_);
    NginxOptions options;
    // An absolute redirect, a relative redirect and a redirect to itself. $server_port makes the
    // absolute targets point back at this same nginx.
    options.server_config =
        "location = /moved { return 302 http://127.0.0.1:$server_port/data.bin; }\n"
        "location = /moved-relative { return 302 /data.bin; }\n"
        "location = /loop { return 302 http://127.0.0.1:$server_port/loop; }\n";
    // nginx serves the www folder under the temp dir, so /data.bin is the pattern written just
    // above.
    nginx_ = new NginxServer(*dir_ / "www", options);
  }
  void SetUp() override { KESTRA_LINUX_ONLY(kestra::test::kStartsNginx); }
  static void TearDownTestSuite() {
    // nginx goes first, since it serves files from inside dir_.
    delete nginx_;
    delete data_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::string* data_;
  static NginxServer* nginx_;
};
TempDir* NginxRequester::dir_ = nullptr;
std::string* NginxRequester::data_ = nullptr;
NginxServer* NginxRequester::nginx_ = nullptr;

TEST_F(NginxRequester, RangesArriveAtTheirOffsetsInPortions) {
  struct Case {
    std::uint32_t start, end, chunk;
    std::uint32_t expect_len;
    bool piecewise = false;  // pieces as they come, each inside one portion
  };
  // expect_len is the served span: from start to the smaller of end and 99999, inclusive. Example:
  // 99990 with no limit gives 10 bytes, and 5000..70000 gives 65001.
  const Case cases[] = {
      {0, kHttpNoLimit, 16384, 100000},  // whole file, last portion shorter
      {100, 199, 30, 100},               // portions of 30: 30,30,30,10
      {99990, kHttpNoLimit, 4, 10},      // end past the file: nginx clamps
      {5000, 70000, 65001, 65001},       // exactly one portion
      {0, 0, 1, 1},                      // a single byte
      {0, kHttpNoLimit, 16384, 100000, true},
      {100, 199, 30, 100, true},
      {5000, 70000, 4096, 65001, true},  // portions not aligned to the reads
      {5000, 70000, 65001, 65001, true},
  };
  for (const Case& c : cases) {
    // Labels failures with the range and mode, since all cases run inside one test.
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end) + (c.piecewise ? " piecewise" : ""));
    HttpRequester requester;
    RecordingSink sink;
    RequestDescriptor d;
    d.url = nginx_->Url("/data.bin");
    d.rangeStart = c.start;
    d.rangeEnd = c.end;
    d.chunkSize = c.chunk;
    d.sink = &sink;
    d.piecewise = c.piecewise;
    // On success Get returns the number of body bytes delivered; ErrorText explains any other
    // result.
    EXPECT_EQ(requester.Get(d), static_cast<std::int32_t>(c.expect_len)) << requester.ErrorText();
    std::string got;
    // ASSERT rather than EXPECT, because comparing got is meaningless once the pieces overlap or
    // leave gaps.
    ASSERT_TRUE(sink.Contiguous(c.start, got));
    EXPECT_EQ(got, data_->substr(c.start, c.expect_len));
    if (c.piecewise) {
      for (const auto& [offset, data] : sink.pieces) {
        ASSERT_FALSE(data.empty());
        // The first and last byte of a piece must fall in the same portion index. Example with
        // start 100 and chunk 30: a piece at 130 of 30 bytes gives 1 and 1. A piece at 125 of 10
        // bytes gives 0 and 1 and fails.
        EXPECT_EQ((offset - c.start) / c.chunk, (offset + data.size() - 1 - c.start) / c.chunk)
            << "piece at " << offset << " of " << data.size() << " crosses a portion";
      }
      // One receive brings at most kHttpReadSize bytes: a larger portion
      // comes in several pieces, none of them waiting for the rest.
      if (c.chunk > kHttpReadSize) {
        // The right-hand side is the number of portions, rounded up. For 5000..70000 with chunk
        // 65001 it is (65000 / 65001) + 1 = 1, so at least two pieces are required.
        EXPECT_GT(sink.pieces.size(), (c.expect_len - 1) / c.chunk + 1);
      }
    } else {
      // Without piecewise, every piece except the last must be exactly one portion. Example:
      // 100..199 in portions of 30 gives 30, 30, 30, and a final 10 that is not checked.
      for (std::size_t i = 0; i + 1 < sink.pieces.size(); ++i) EXPECT_EQ(sink.pieces[i].second.size(), c.chunk);
    }
    EXPECT_EQ(sink.status, "206");
    EXPECT_EQ(sink.result, static_cast<std::int32_t>(c.expect_len));
    EXPECT_EQ(sink.finishes, 1);
    // Only a lower bound is checked on the bytes reported to OnSpeedControl.
    EXPECT_EQ(sink.speed_bytes >= c.expect_len, true);
  }
}

// With no sink, the requester keeps the whole body for Body(). The default descriptor still sends
// a Range header (see the request text checked further down), so nginx answers 206.
TEST_F(NginxRequester, WholeBodyKeptWithoutSinkAndConnectionReused) {
  HttpRequester requester;
  RequestDescriptor d;
  d.url = nginx_->Url("/data.bin");
  ASSERT_EQ(requester.Get(d), 100000) << requester.ErrorText();
  EXPECT_EQ(requester.Body(), *data_);
  // Only the status code text is searched for in the head.
  EXPECT_NE(requester.HeaderText().find("206"), std::string::npos);
  d.rangeStart = 10;
  d.rangeEnd = 19;
  ASSERT_EQ(requester.Get(d), 10);
  EXPECT_EQ(requester.Body(), data_->substr(10, 10));
  // The second Get goes over the connection kept from the first, so only one connection is ever
  // opened.
  EXPECT_EQ(requester.connections_opened(), 1u);
}

// A 404 ends as kHttpRefused. The sink gets the head but no data, and Body stays empty.
TEST_F(NginxRequester, MissingFileIsRefused) {
  HttpRequester requester;
  RecordingSink sink;
  RequestDescriptor d;
  d.url = nginx_->Url("/nothing.bin");
  d.sink = &sink;
  EXPECT_EQ(requester.Get(d), kHttpRefused);
  EXPECT_EQ(sink.status, "404");
  EXPECT_EQ(sink.result, kHttpRefused);
  EXPECT_TRUE(sink.pieces.empty());
  EXPECT_TRUE(requester.Body().empty());
  // The requester stays usable.
  d.url = nginx_->Url("/data.bin");
  // rangeStart is still the default 0, so ending at 9 asks for 10 bytes.
  d.rangeEnd = 9;
  EXPECT_EQ(requester.Get(d), 10);
}

TEST_F(NginxRequester, RedirectIsFollowedWithTheSameRange) {
  // One absolute and one relative Location; both must resolve to /data.bin on the same server.
  for (const char* path : {"/moved", "/moved-relative"}) {
    SCOPED_TRACE(path);
    HttpRequester requester;
    RecordingSink sink;
    RequestDescriptor d;
    d.url = nginx_->Url(path);
    d.rangeStart = 4096;
    d.rangeEnd = 8191;
    d.chunkSize = 1024;
    d.sink = &sink;
    ASSERT_EQ(requester.Get(d), 4096) << requester.ErrorText();
    std::string got;
    ASSERT_TRUE(sink.Contiguous(4096, got));
    EXPECT_EQ(got, data_->substr(4096, 4096));
    EXPECT_EQ(sink.heads, 2);  // the 302 and the 206
    EXPECT_EQ(sink.status, "206");
  }
  // The access log must show the redirect target being fetched, not just the 302s.
  EXPECT_NE(nginx_->AccessLog().find("GET /data.bin"), std::string::npos);
}

// /loop redirects to itself forever. The requester gives up with kHttpFail and this exact text
// instead of looping.
TEST_F(NginxRequester, RedirectLoopEnds) {
  HttpRequester requester;
  RequestDescriptor d;
  d.url = nginx_->Url("/loop");
  EXPECT_EQ(requester.Get(d), kHttpFail);
  EXPECT_EQ(requester.ErrorText(), "too many redirects.");
}

// Builds a 206 whose Content-Length and Content-Range both follow from the body. Example: a
// 100-byte body with first 100 and total 1000 gives "bytes 100-199/1000".
std::string Response206(const std::string& body, std::uint32_t first, std::uint32_t total) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + body.size() - 1) +
         "/" + std::to_string(total) + "\r\n\r\n" + body;
}

TEST(ScriptedRequester, ChunkedBodies) {
  const std::string body = Pattern(300);
  struct Case {
    const char* name;
    std::string wire;  // after the head
    std::int32_t expect;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The sizes are hex: 12c is 300, 64 is 100 and C8 is 200. "size overflows" gives a count far
  // past 32 bits. In "no CRLF after data", 10 means 16 bytes, but 20 follow, so no CRLF sits at
  // byte 16.
  const Case cases[] = {
      {"plain", "12c\r\n" + body + "\r\n0\r\n\r\n", 300},
      {"pieces with extensions and a trailer",
       "64;name=x\r\n" + body.substr(0, 100) + "\r\nC8\r\n" + body.substr(100) + "\r\n0\r\nX-Sum: 1\r\n\r\n", 300},
      {"bare LF line ends", "12c\n" + body + "\n0\n\n", 300},
      {"size not hex", "zz\r\n" + body + "\r\n0\r\n\r\n", kHttpFail},
      {"size overflows", "1000000000\r\n" + body + "\r\n0\r\n\r\n", kHttpFail},
      {"no CRLF after data", "10\r\n" + body.substr(0, 20) + "\r\n0\r\n\r\n", kHttpFail},
      {"size line too long", std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", kHttpFail},
      {"cut before the last chunk", "12c\r\n" + body + "\r\n", kHttpFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection that reads the request and then sends the head and the case's wire text in
    // one go.
    ScriptServer server(Script().ReadRequest().Send(head + c.wire));
    HttpRequester requester;
    RequestDescriptor d;
    d.url = server.Url("/f");
    std::int32_t r = requester.Get(d);
    EXPECT_EQ(r, c.expect) << requester.ErrorText();
    // Body is compared only on success; failure cases check just the result.
    if (c.expect >= 0) {
      EXPECT_EQ(requester.Body(), body);
    }
  }
}

// A server's answer must never put bytes at wrong offsets.
TEST(ScriptedRequester, LyingServersNeverDeliverBytesAtWrongOffsets) {
  const std::string file = Pattern(1000);
  struct Case {
    const char* name;
    std::string answer;
    std::int32_t expect;  // delivered bytes 100..199 when >= 0
  };
  // A 200 carrying the whole file still succeeds, with bytes 100..199 cut out of it, whether
  // framed by length, chunks or close. A 206 that names another start, a longer span, no span, an
  // inverted span, a mismatched length or two lengths must fail.
  const Case cases[] = {
      {"honest", Response206(file.substr(100, 100), 100, 1000), 100},
      {"200 with the whole file", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + file, 100},
      {"200 whole file, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + file + "\r\n0\r\n\r\n", 100},
      {"200 whole file until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + file, 100},
      {"Content-Range starts elsewhere", Response206(file.substr(0, 100), 0, 1000), kHttpFail},
      {"Content-Range longer than asked", Response206(file.substr(100, 200), 100, 1000), kHttpFail},
      {"no Content-Range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" + file.substr(100, 100),
       kHttpFail},
      {"malformed Content-Range",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nContent-Range: bytes 199-100/1000\r\n\r\n" +
           file.substr(100, 100),
       kHttpFail},
      {"Content-Length disagrees with Content-Range",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 150\r\nContent-Range: bytes 100-199/1000\r\n\r\n" +
           file.substr(100, 150),
       kHttpFail},
      {"two Content-Lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Length: 10\r\n\r\n" + file, kHttpFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(Script().ReadRequest().Send(c.answer));
    HttpRequester requester;
    RecordingSink sink;
    RequestDescriptor d;
    d.url = server.Url("/f");
    d.rangeStart = 100;
    d.rangeEnd = 199;
    // Portions of 32 over 100 bytes: 32, 32, 32 and 4.
    d.chunkSize = 32;
    d.sink = &sink;
    EXPECT_EQ(requester.Get(d), c.expect) << requester.ErrorText();
    std::string got;
    // This also holds in failure cases, where nothing must have reached the sink and pieces stays
    // empty.
    ASSERT_TRUE(sink.Contiguous(100, got));
    if (c.expect >= 0) {
      EXPECT_EQ(got, file.substr(100, 100));
    } else {
      EXPECT_TRUE(got.empty());
    }
    // The sink's final result must match Get's return, whatever the outcome.
    EXPECT_EQ(sink.result, c.expect);
  }
}

TEST(ScriptedRequester, BodyLongerThanAnnouncedIsCutAndTheConnectionNotReused) {
  // Connection 0 announces 10 bytes and sends 20 (the extra 10 look like an
  // answer of their own); the next request must go to a new connection.
  const std::string lie = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" "HTTP/1.1 2";
  const std::string honest = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
  // The first connection stays open after the lie, with the stray bytes still unread. Reusing it
  // would feed the second request the start of a fake answer, so the honest one must come from a
  // second connection.
  ScriptServer server({Script().ReadRequest().Send(lie).Hold(2000), Script().ReadRequest().Send(honest)});
  HttpRequester requester;
  RequestDescriptor d;
  d.url = server.Url("/f");
  // Only the 10 announced bytes count; the trailing text is not taken as body.
  ASSERT_EQ(requester.Get(d), 10);
  EXPECT_EQ(requester.Body(), "0123456789");
  ASSERT_EQ(requester.Get(d), 5) << requester.ErrorText();
  EXPECT_EQ(requester.Body(), "abcde");
  EXPECT_EQ(requester.connections_opened(), 2u);
}

TEST(ScriptedRequester, KeepAliveCarriesTheNextRequestAndRecoversFromAServerClose) {
  const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
  const std::string b = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb";
  // Connection 0 answers two requests, then closes; connection 1 answers one.
  ScriptServer server({Script().ReadRequest().Send(a).ReadRequest().Send(b), Script().ReadRequest().Send(a)});
  HttpRequester requester;
  RequestDescriptor d;
  d.url = server.Url("/f");
  ASSERT_EQ(requester.Get(d), 1);
  EXPECT_EQ(requester.Body(), "a");
  ASSERT_EQ(requester.Get(d), 1);
  EXPECT_EQ(requester.Body(), "b");
  EXPECT_EQ(requester.connections_opened(), 1u);
  // Waits on the server before the third Get, so that request meets a connection the server has
  // closed and must open a new one instead of failing.
  ASSERT_TRUE(server.WaitFinished(1, 5000));
  ASSERT_EQ(requester.Get(d), 1) << requester.ErrorText();
  EXPECT_EQ(requester.Body(), "a");
  EXPECT_EQ(requester.connections_opened(), 2u);
  // The request carries every field, with the range of the descriptor.
  const std::string sent = server.received(0);
  // The default descriptor sends the range 0 to 2^32-1, and the Referer is built from the host and
  // port.
  EXPECT_NE(sent.find("GET /f HTTP/1.1\r\nHost: 127.0.0.1:" + server.port_text() +
                      "\r\nAccept: */*\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nReferer: http://127.0.0.1:" +
                      server.port_text() + "/\r\nRange: bytes=0-4294967295\r\nConnection: Keep-Alive\r\n\r\n"),
            std::string::npos)
      << sent;
}

// The idle and total time-outs are set per case; kHttpNoLimit leaves one unbounded.
TEST(ScriptedRequester, FailuresGiveTheirResults) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    Script script;
    std::uint32_t idle, total;
    std::int32_t expect;
    const char* error;  // part of the error text, or ""
  };
  std::vector<Case> cases;
  // Nothing arrives after the request, so the 200 idle limit ends the wait for the head.
  cases.push_back({"idle time-out in the head", Script().ReadRequest().Hold(), 200, kHttpNoLimit, kHttpTimeout, ""});
  cases.push_back({"idle time-out in the body", Script().ReadRequest().Send(head + "abc").Hold(), 200,
                   kHttpNoLimit, kHttpTimeout, ""});
  // Data keeps coming, so only the total time-out can end it.
  cases.push_back({"total time-out", Script().ReadRequest().Send(head).Drip(std::string(100, 'x'), 20), 5000, 200,
                   kHttpTimeout, ""});
  // Only 3 of the 100 announced bytes come before the server closes.
  cases.push_back({"closed in the body", Script().ReadRequest().Send(head + "abc"), kHttpNoLimit, kHttpNoLimit,
                   kHttpFail, "closed the connection."});
  cases.push_back({"closed before any answer", Script().ReadRequest(), kHttpNoLimit, kHttpNoLimit, kHttpFail,
                   "closed the connection."});
  cases.push_back({"reset", Script().ReadRequest().Send(head + "abc").Reset(), kHttpNoLimit, kHttpNoLimit,
                   kHttpFail, ""});
  // A 503, like the 404 against nginx, gives kHttpRefused rather than kHttpFail.
  cases.push_back({"server error", Script().ReadRequest().Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"),
                   kHttpNoLimit, kHttpNoLimit, kHttpRefused, ""});
  cases.push_back({"not HTTP", Script().ReadRequest().Send("SSH-2.0-OpenSSH\r\n\r\n"), kHttpNoLimit, kHttpNoLimit,
                   kHttpFail, "bad response"});
  // A head of more than 70000 bytes must be refused before it is complete.
  cases.push_back({"head too long",
                   Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"),
                   kHttpNoLimit, kHttpNoLimit, kHttpFail, "too long"});
  // A 302 without Location fails instead of being followed.
  cases.push_back({"redirect without Location", Script().ReadRequest().Send("HTTP/1.1 302 Found\r\n\r\n"),
                   kHttpNoLimit, kHttpNoLimit, kHttpFail, "Location"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    HttpRequester requester;
    RecordingSink sink;
    RequestDescriptor d;
    d.url = server.Url("/f");
    d.idleTimeout = c.idle;
    d.totalTimeout = c.total;
    d.chunkSize = 16;
    d.sink = &sink;
    EXPECT_EQ(requester.Get(d), c.expect) << requester.ErrorText();
    // When error is "", find returns 0, so those cases check nothing of the text.
    EXPECT_NE(requester.ErrorText().find(c.error), std::string::npos) << requester.ErrorText();
    EXPECT_EQ(sink.result, c.expect);
    // Every failure path still calls OnFinish once with the same result Get returns.
    EXPECT_EQ(sink.finishes, 1);
  }
}

// With no time-outs set, a silent server ends in kHttpFail with this header-timeout text. This
// differs from the explicit idle limit above, which gives kHttpTimeout.
TEST(ScriptedRequester, NothingForTenSecondsIsAHeaderTimeout) {
  ScriptServer server(Script().ReadRequest().Hold());
  HttpRequester requester;
  RequestDescriptor d;
  d.url = server.Url("/f");
  EXPECT_EQ(requester.Get(d), kHttpFail);
  EXPECT_EQ(requester.ErrorText(), "recv_header timeout.");
}

TEST(HttpTotalBudget, TheBytesAtTheFloorRateAndNeverLessThanTheMinimum) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t min_ms, rate;
    std::uint64_t expect;
  };
  // The budget is bytes × 1000 / rate in ms, raised to min_ms. Example: 31 × 1024 bytes at 1024
  // B/s gives 31000. For 0xFFFFFFFF, the product needs 64 bits and truncates to 4194303999. For
  // 1536 bytes with no minimum, the result is 1500.
  const Case cases[] = {
      {0, 30000, 1024, 30000},
      {1024, 30000, 1024, 30000},
      {1024 * 30, 30000, 1024, 30000},
      {1024 * 31, 30000, 1024, 31000},
      {2621440, 30000, 1024, 2560000},       // ten blocks of 256 KiB
      {0xFFFFFFFFull, 30000, 1024, 4194303999ull},
      {1536, 0, 1024, 1500},
      {100, 0, 0, 100000},                   // a zero rate counts as 1 byte/s
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpTotalBudgetMs(c.bytes, c.min_ms, c.rate), c.expect) << c.bytes << " " << c.min_ms << " " << c.rate;
  }
  // Pins the default floor rate and minimum, so a change to either shows up here.
  EXPECT_EQ(kHttpFloorBytesPerSecond, 1024u);
  EXPECT_EQ(kHttpMinTotalMs, 30000u);
}

// A server that trickles keeps every idle time-out quiet; the total budget
// still ends the request, in the head as in the body, for requests with and
// without a known length.
TEST(ScriptedRequester, TricklingServerIsCutByTheTotalBudget) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    Script script;
    std::uint32_t range_end;
  };
  std::vector<Case> cases;
  // Each script sends 100 body bytes slowly enough that the idle time-out never fires.
  cases.push_back({"head trickled", Script().ReadRequest().Drip(head + std::string(100, 'x'), 200), 99});
  cases.push_back({"body trickled", Script().ReadRequest().Send(head).Drip(std::string(100, 'x'), 200), 99});
  cases.push_back({"open-ended, head trickled", Script().ReadRequest().Drip(head + std::string(100, 'x'), 200),
                   kHttpNoLimit});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    HttpRequester requester;
    // 1.5 s, and 100 bytes at 1 kB/s fit well inside.
    requester.set_total_budget(1500, 1024);
    RequestDescriptor d;
    d.url = server.Url("/f");
    // kHttpNoLimit leaves the range open-ended; 99 asks for exactly the 100 announced bytes.
    d.rangeEnd = c.range_end;
    const std::uint64_t began = platform::clock::SteadyMs();
    // From the budget rule tested above, 100 bytes at 1024 B/s give 97 ms, so the 1500 minimum is
    // the budget in every case.
    EXPECT_EQ(requester.Get(d), kHttpTimeout) << requester.ErrorText();
    EXPECT_EQ(requester.ErrorText(), "total timeout.");
    // The trickle would take 20 s and more; a bound far above the budget.
    EXPECT_LT(platform::clock::SteadyMs() - began, 15000u);
  }
}

TEST(ScriptedRequester, SinkDecisionsStopTheRequest) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + Pattern(100);
  {
    ScriptServer server(Script().ReadRequest().Send(answer));
    HttpRequester requester;
    RecordingSink sink;
    sink.refuse_after = 1;  // the second portion is refused
    RequestDescriptor d;
    d.url = server.Url("/f");
    // Portions of 10 over 100 bytes. The sink refuses the second, so Get ends with
    // kHttpSinkRefused after two pieces.
    d.chunkSize = 10;
    d.sink = &sink;
    EXPECT_EQ(requester.Get(d), kHttpSinkRefused);
    EXPECT_EQ(sink.pieces.size(), 2u);
    EXPECT_EQ(sink.result, kHttpSinkRefused);
  }
  {
    ScriptServer server(Script().ReadRequest().Send(answer));
    HttpRequester requester;
    RecordingSink sink;
    // The first speed report already asks to stop.
    sink.stop_speed = true;
    RequestDescriptor d;
    d.url = server.Url("/f");
    d.chunkSize = 10;
    d.sink = &sink;
    EXPECT_EQ(requester.Get(d), kHttpSpeedStop);
    EXPECT_EQ(sink.result, kHttpSpeedStop);
  }
}

TEST(ScriptedRequester, StopAndCloseFromAnotherThread) {
  {
    ScriptServer server(Script().ReadRequest().Hold());
    HttpRequester requester;
    RequestDescriptor d;
    d.url = server.Url("/f");
    std::thread stopper([&] {
      // Waits until the connection is accepted, so Stop lands while Get is blocked waiting for the
      // head.
      kestra::test::WaitUntil([&] { return server.accepted() > 0; });
      requester.Stop();
    });
    // Stop gives kHttpStopped, while Close in the next block gives kHttpFail with "closed" in the
    // text.
    EXPECT_EQ(requester.Get(d), kHttpStopped);
    stopper.join();
  }
  {
    ScriptServer server(Script().ReadRequest().Hold());
    HttpRequester requester;
    RequestDescriptor d;
    d.url = server.Url("/f");
    std::thread closer([&] {
      // Waits until the full request head has reached the server, so Close lands during the wait
      // for the answer.
      kestra::test::WaitUntil([&] { return server.received(0).find("\r\n\r\n") != std::string::npos; });
      requester.Close();
    });
    EXPECT_EQ(requester.Get(d), kHttpFail);
    closer.join();
    EXPECT_NE(requester.ErrorText().find("closed"), std::string::npos) << requester.ErrorText();
  }
  {
    // Closed while waiting on a kept connection: the request ends, it is
    // not tried again on a new connection.
    ScriptServer server({Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na").ReadRequest().Hold(),
                         Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb")});
    HttpRequester requester;
    RequestDescriptor d;
    d.url = server.Url("/f");
    ASSERT_EQ(requester.Get(d), 1);
    std::thread closer([&] {
      // Both requests are in.
      kestra::test::WaitUntil([&] {
        std::string got = server.received(0);
        // Looks for a second "GET /f" after the first, and then for its blank line.
        std::size_t second = got.find("GET /f", got.find("GET /f") + 1);
        return second != std::string::npos && got.find("\r\n\r\n", second) != std::string::npos;
      });
      requester.Close();
    });
    EXPECT_EQ(requester.Get(d), kHttpFail);
    closer.join();
    // The server saw only one connection, so the closed request was not retried.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(requester.connections_opened(), 1u);
  }
}

TEST(ScriptedRequester, ConnectFailureNamesTheServer) {
  // A port that was just free: nobody listens there.
  std::uint16_t port;
  {
    // Binding port 0 lets the system pick a free port. The listener closes at the end of the
    // block, leaving that port with nobody listening.
    auto listener = platform::net::ListenTcp(platform::net::Address{platform::net::kLoopbackIpv4, 0});
    port = listener.LocalAddress()->port;
  }
  HttpRequester requester;
  RequestDescriptor d;
  d.url = "http://127.0.0.1:" + std::to_string(port) + "/f";
  EXPECT_EQ(requester.Get(d), kHttpFail);
  // The error text must carry this connect message and code, and name the server address.
  EXPECT_NE(requester.ErrorText().find("::connect function return SOCKET_ERROR. ErrorCode = 10061"),
            std::string::npos)
      << requester.ErrorText();
  EXPECT_NE(requester.ErrorText().find("server ip: 127.0.0.1"), std::string::npos);
  // Each of these fails: an unsupported scheme, an empty host, a port above 65535, and a space in
  // the host.
  for (const char* bad : {"ftp://127.0.0.1/f", "http://:80/f", "http://127.0.0.1:99999/f", "http://a b/f"}) {
    d.url = bad;
    EXPECT_EQ(requester.Get(d), kHttpFail) << bad;
  }
}

TEST(ScriptedRequester, PostSendsBasicAuthorizationAndBody) {
  ScriptServer server(Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  HttpRequester requester;
  // Post returns 0 on success and keeps the answer body for PostAnswer.
  EXPECT_EQ(requester.Post(server.Url("/report/x"), "user:pass", "application/x-www-form-urlencoded", "a=1&b=2"), 0)
      << requester.ErrorText();
  EXPECT_EQ(requester.PostAnswer(), "ok");
  ASSERT_TRUE(server.WaitFinished(1, 5000));
  // The Authorization value is the Base64 of "user:pass" (see the Base64 test). Content-Length 7
  // is the length of "a=1&b=2".
  EXPECT_EQ(server.received(0),
            "POST /report/x HTTP/1.1\r\nHost: 127.0.0.1:" + server.port_text() +
                "\r\nAuthorization: Basic dXNlcjpwYXNz\r\nConnection: Keep-Alive\r\nContent-Length: 7\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2");

  ScriptServer refusing(Script().ReadRequest().Send("HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n"));
  // A 401 gives kHttpRefused, as other refusing statuses do for Get.
  EXPECT_EQ(requester.Post(refusing.Url("/r"), "u:p", "text/plain", "x"), kHttpRefused);
}

TEST(Base64, StandardAlphabetAndPadding) {
  const std::map<std::string, std::string> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"user:pass", "dXNlcjpwYXNz"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out);
}

}  // namespace
}  // namespace zelt
