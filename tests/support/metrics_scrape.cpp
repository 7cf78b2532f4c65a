/*
 * Sends one GET /metrics over loopback, reads the whole answer and returns the body only for a
 * 200. MetricSample then finds one series' value line in that text.
 */
#include "tests/support/metrics_scrape.h"

#include <cstdlib>

#include "platform/net.h"

namespace kestra::test {

namespace {

constexpr int kScrapeWaitMs = 5000;
constexpr char kOkStatus[] = "HTTP/1.1 200 ";

}  // namespace

std::optional<std::string> ScrapeMetrics(std::uint16_t port) {
  namespace pn = platform::net;
  pn::Socket s = pn::ConnectTcp({pn::kLoopbackIpv4, port}, kScrapeWaitMs);
  if (!s.IsOpen() || !pn::SendAll(s, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kScrapeWaitMs))
    return std::nullopt;
  std::string in;
  char buffer[4096];
  for (;;) {
    // Reading ends on close, on an error, or after 5 s without data; a server that keeps the
    // connection open ends it only by that wait.
    const std::int64_t n = pn::RecvWithin(s, buffer, sizeof buffer, kScrapeWaitMs);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  const auto body = in.find("\r\n\r\n");
  // Both a 200 status line at the very start and a blank line ending the headers are required.
  if (in.rfind(kOkStatus, 0) != 0 || body == std::string::npos) return std::nullopt;
  return in.substr(body + 4);
}

std::optional<std::uint64_t> MetricSample(const std::string& scrape, const std::string& series) {
  // The trailing space keeps "up" from matching a line "up_total 3". Example: series "hits" on a
  // line "hits 42" gives 42.
  const std::string start = series + " ";
  for (std::size_t at = 0; at < scrape.size();) {
    const auto end = scrape.find('\n', at);
    const std::string line = scrape.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(start, 0) == 0) return std::strtoull(line.c_str() + start.size(), nullptr, 10);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace kestra::test
