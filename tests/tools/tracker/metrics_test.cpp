// The operators' counters and the HTTP port's request reading, without a
// process: request heads case by case, the answers, the text format and
// the health rules on a clock the test owns.
#include <gtest/gtest.h>

#include <string>

#include "downloader/p2p/tracker_messages.h"
#include "tools/tracker/limits.h"
#include "tools/tracker/metrics.h"
#include "tools/tracker/metrics_http.h"

namespace {

namespace kt = kestra::tracker;
namespace tm = zelt::tracker_msg;
using kt::HeadStatus;

TEST(TrackerMetricsRequest, HeadsCaseByCase) {
  const std::string at_limit_header(kt::kMaxRequestHeadBytes - 40, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    HeadStatus status;
    const char* method;
    const char* path;
  } cases[] = {
      {"plain scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", HeadStatus::kComplete, "GET", "/metrics"},
      {"HTTP/1.0 without headers", "GET /health HTTP/1.0\r\n\r\n", HeadStatus::kComplete, "GET", "/health"},
      {"query dropped from the path", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", HeadStatus::kComplete, "GET", "/metrics"},
      {"bytes after the head are not read", "GET / HTTP/1.1\r\n\r\ngarbage", HeadStatus::kComplete, "GET", "/"},
      {"other method read as such", "DELETE /metrics HTTP/1.1\r\n\r\n", HeadStatus::kComplete, "DELETE", "/metrics"},
      {"empty body announced", "GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadStatus::kComplete, "GET", "/metrics"},
      {"nothing yet", "", HeadStatus::kIncomplete, "", ""},
      {"half a request line", "GET /met", HeadStatus::kIncomplete, "", ""},
      {"headers not ended", "GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadStatus::kIncomplete, "", ""},
      {"garbage line, early", "hello there\r\n", HeadStatus::kBad, "", ""},
      {"lower-case method", "get /metrics HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", ""},
      {"target not a path", "GET metrics HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", ""},
      {"absolute URL", "GET http://x/metrics HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", ""},
      {"unknown version", "GET /metrics HTTP/2.0\r\n\r\n", HeadStatus::kBad, "", ""},
      {"two blanks", "GET  /metrics HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", ""},
      {"control character in the target", std::string("GET /met\x01rics HTTP/1.1\r\n\r\n"), HeadStatus::kBad, "", ""},
      {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), HeadStatus::kBad, "", ""},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HeadStatus::kBad, "", ""},
      {"folded header", "GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", HeadStatus::kBad, "", ""},
      {"bare LF inside", "GET / HTTP/1.1\r\nHost: x\ny: z\r\n\r\n", HeadStatus::kBad, "", ""},
      {"a body announced", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", HeadStatus::kBad, "", ""},
      {"chunked body announced", "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", HeadStatus::kBad, "", ""},
      {"target too long", "GET /" + std::string(kt::kMaxRequestTargetBytes, 'a') + " HTTP/1.1\r\n\r\n", HeadStatus::kBad, "", ""},
      {"too many header lines", "GET / HTTP/1.1\r\n" + [] {
         std::string h;
         for (std::size_t i = 0; i <= kt::kMaxRequestHeaderLines; ++i) h += "X: y\r\n";
         return h;
       }() + "\r\n", HeadStatus::kBad, "", ""},
      {"head within the bound", "GET / HTTP/1.1\r\nX: " + at_limit_header + "\r\n\r\n", HeadStatus::kComplete, "GET", "/"},
      {"head over the bound", "GET / HTTP/1.1\r\nX: " + std::string(kt::kMaxRequestHeadBytes, 'a') + "\r\n\r\n",
       HeadStatus::kTooLarge, "", ""},
      {"no end within the bound", "GET / HTTP/1.1\r\nX: " + std::string(kt::kMaxRequestHeadBytes, 'a'),
       HeadStatus::kTooLarge, "", ""},
  };
  for (const Case& c : cases) {
    kt::RequestHead head;
    head.method = "stale";
    EXPECT_EQ(kt::ParseRequestHead(c.bytes, head), c.status) << c.name;
    EXPECT_EQ(head.method, c.method) << c.name;
    EXPECT_EQ(head.path, c.path) << c.name;
  }
}

TEST(TrackerMetricsRequest, ListenAddresses) {
  EXPECT_EQ(kt::ParseListenAddress("127.0.0.1:9469"), (platform::net::Address{0x7F000001, 9469}));
  EXPECT_EQ(kt::ParseListenAddress("0.0.0.0:0"), (platform::net::Address{0, 0}));
  for (const char* bad : {"", "127.0.0.1", ":80", "127.0.0.1:", "127.0.0.1:65536", "localhost:80", "127.1:80",
                          "127.0.0.1:-1", "127.0.0.1:80x", "127.0.0.1:80:81"})
    EXPECT_FALSE(kt::ParseListenAddress(bad)) << bad;
}

TEST(TrackerMetricsRequest, AnswersByPathAndMethod) {
  kt::TrackerMetrics metrics;
  struct Case {
    HeadStatus status;
    const char* method;
    const char* path;
    int expected;
  } cases[] = {
      {HeadStatus::kComplete, "GET", "/metrics", 200}, {HeadStatus::kComplete, "GET", "/health", 200},
      {HeadStatus::kComplete, "GET", "/", 404},        {HeadStatus::kComplete, "GET", "/metrics/", 404},
      {HeadStatus::kComplete, "POST", "/metrics", 405}, {HeadStatus::kBad, "", "", 400},
      {HeadStatus::kTooLarge, "", "", 431},            {HeadStatus::kIncomplete, "", "", 408},
  };
  for (const Case& c : cases) {
    const kt::HttpAnswer answer = kt::AnswerRequest(c.status, kt::RequestHead{c.method, c.path}, metrics, 1000);
    EXPECT_EQ(answer.status, c.expected) << c.method << " " << c.path;
    const std::string text = kt::ResponseText(answer);
    EXPECT_EQ(text.rfind("HTTP/1.1 " + std::to_string(c.expected) + " ", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("Connection: close\r\n\r\n"), std::string::npos);
  }
  EXPECT_EQ(kt::AnswerRequest(HeadStatus::kComplete, {"GET", "/health"}, metrics, 1000).body, "ok\n");
}

std::string Datagram(std::uint32_t type) { return tm::EncodeHeaderOnly(tm::MakeHeader(type, 0, 1, 2)); }

TEST(TrackerMetricsCounters, RenderedInTheTextFormat) {
  kt::TrackerMetrics metrics;
  kt::Outcome login;
  login.type = tm::kLogin;
  kt::Outcome refused = login;
  refused.dropped = true;
  refused.reason = kt::DropReason::kRefused;
  kt::Outcome unreadable;
  unreadable.dropped = true;
  unreadable.reason = kt::DropReason::kUnreadable;
  kt::Outcome strange;
  strange.type = tm::kNewPeers;  // a tracker's message sent to the tracker
  strange.dropped = true;
  strange.reason = kt::DropReason::kMalformed;
  for (const auto* o : {&login, &login, &refused, &unreadable, &strange}) metrics.CountDatagram(*o);
  metrics.CountAnswer(Datagram(tm::kLoginAck), true);
  metrics.CountAnswer(Datagram(tm::kLoginAck), true);
  metrics.CountAnswer(Datagram(tm::kLoginRefuse), false);
  metrics.CountAnswer("xy", true);
  metrics.SetMembers(2);
  metrics.SetStatsRows(7, 3);
  for (double s : {0.00005, 0.0001, 0.0003, 0.2, 5.0}) metrics.ObserveStoreRoundTrip(s);

  const std::string text = metrics.Render();
  for (const char* line : {
           "# HELP kestra_tracker_datagrams_received_total ",
           "# TYPE kestra_tracker_datagrams_received_total counter\n",
           "kestra_tracker_datagrams_received_total{type=\"Login\"} 3\n",
           "kestra_tracker_datagrams_received_total{type=\"Heartbeat\"} 0\n",
           "kestra_tracker_datagrams_received_total{type=\"other\"} 2\n",
           "kestra_tracker_datagrams_dropped_total{reason=\"refused\"} 1\n",
           "kestra_tracker_datagrams_dropped_total{reason=\"unreadable\"} 1\n",
           "kestra_tracker_datagrams_dropped_total{reason=\"malformed\"} 1\n",
           "kestra_tracker_datagrams_dropped_total{reason=\"not_the_member\"} 0\n",
           "kestra_tracker_answers_sent_total{type=\"LoginAck\"} 2\n",
           "kestra_tracker_answers_sent_total{type=\"LoginRefuse\"} 0\n",
           "kestra_tracker_answers_sent_total{type=\"other\"} 1\n",
           "kestra_tracker_answers_failed_total{type=\"LoginRefuse\"} 1\n",
           "# TYPE kestra_tracker_members gauge\nkestra_tracker_members 2\n",
           "# TYPE kestra_tracker_store_round_trip_seconds histogram\n",
           "kestra_tracker_store_round_trip_seconds_bucket{le=\"0.0001\"} 2\n",
           "kestra_tracker_store_round_trip_seconds_bucket{le=\"0.0005\"} 3\n",
           "kestra_tracker_store_round_trip_seconds_bucket{le=\"0.1\"} 3\n",
           "kestra_tracker_store_round_trip_seconds_bucket{le=\"0.25\"} 4\n",
           "kestra_tracker_store_round_trip_seconds_bucket{le=\"1\"} 4\n",
           "kestra_tracker_store_round_trip_seconds_bucket{le=\"+Inf\"} 5\n",
           "kestra_tracker_store_round_trip_seconds_sum 5.200450000\n",
           "kestra_tracker_store_round_trip_seconds_count 5\n",
           "kestra_tracker_stats_rows_waiting 7\n",
           "# TYPE kestra_tracker_stats_rows_dropped_total counter\nkestra_tracker_stats_rows_dropped_total 3\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // "none" is no reason to count, and the swarms are shown once known.
  EXPECT_EQ(text.find("reason=\"none\""), std::string::npos);
  EXPECT_EQ(text.find("kestra_tracker_swarms"), std::string::npos);
  metrics.SetSwarms(4);
  EXPECT_NE(metrics.Render().find("# TYPE kestra_tracker_swarms gauge\nkestra_tracker_swarms 4\n"), std::string::npos);
  // Every sample line names a family announced before it.
  std::string family;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) family = line.substr(7, line.find(' ', 7) - 7);
    if (line[0] == '#') continue;
    EXPECT_EQ(line.rfind(family, 0), 0u) << line;
  }
}

TEST(TrackerMetricsHealth, WhatMakesItUnhealthy) {
  kt::TrackerMetrics metrics;
  EXPECT_TRUE(metrics.HealthAt(50).healthy);  // before the first tick
  metrics.MarkLoopTurn(1000);
  EXPECT_TRUE(metrics.HealthAt(1000 + kt::kLoopStallMs).healthy);
  const kt::Health stalled = metrics.HealthAt(1001 + kt::kLoopStallMs);
  EXPECT_FALSE(stalled.healthy);
  EXPECT_EQ(stalled.why, "datagram loop stalled for " + std::to_string(kt::kLoopStallMs + 1) + " ms");
  metrics.MarkLoopTurn(1001 + kt::kLoopStallMs);
  EXPECT_TRUE(metrics.HealthAt(1001 + kt::kLoopStallMs).healthy);

  metrics.SetStoreAvailable(false);
  EXPECT_EQ(metrics.HealthAt(1001 + kt::kLoopStallMs).why, "store unavailable");
  const kt::HttpAnswer answer = kt::AnswerRequest(HeadStatus::kComplete, {"GET", "/health"}, metrics, 1001 + kt::kLoopStallMs);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "unhealthy: store unavailable\n");
  metrics.SetStoreAvailable(true);
  EXPECT_TRUE(metrics.HealthAt(1001 + kt::kLoopStallMs).healthy);
  metrics.SetStopping();
  EXPECT_EQ(metrics.HealthAt(1001 + kt::kLoopStallMs).why, "stopping");
}

}  // namespace
