// The operators' HTTP port of kestra-tracker (--metrics ADDRESS:PORT):
// "GET /metrics" gives the counters in the Prometheus text format,
// "GET /health" gives 200 "ok" while the tracker serves and 503 with the
// reason otherwise. One small request per connection, answered and closed.
// The port is served by a thread of its own, so a slow or hostile client
// never holds the datagram loop; it holds the port at most kRequestTimeMs,
// and no more than kMaxMetricsConnections clients are served at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net.h"
#include "tools/tracker/metrics.h"

namespace kestra::tracker {

enum class HeadStatus {
  kIncomplete,  // the head has not ended yet: read on
  kComplete,
  kBad,         // answered 400
  kTooLarge,    // answered 431
};

struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
};

// Reads the head of one request ("METHOD /target HTTP/1.x", header lines,
// an empty line; CRLF line ends). A request that announces a body is bad:
// nothing here takes one. Bytes after the head are not looked at.
HeadStatus ParseRequestHead(std::string_view bytes, RequestHead& head);

// "IP:PORT", a dotted IPv4 address and a port 0-65535 (0: any free port).
std::optional<platform::net::Address> ParseListenAddress(std::string_view text);

struct HttpAnswer {
  int status = 200;
  std::string body;
  bool exposition = false;  // the body is the metrics' text format
};
// What the port answers to a request head.
HttpAnswer AnswerRequest(HeadStatus status, const RequestHead& head, const TrackerMetrics& metrics,
                         std::uint64_t now_ms);
// The whole response: status line, headers ("Connection: close") and body.
std::string ResponseText(const HttpAnswer& answer);

class MetricsServer {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds, steady
  MetricsServer(const TrackerMetrics& metrics, Clock clock);
  ~MetricsServer();  // stops the thread
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on the address and starts serving; false when it cannot listen.
  bool Start(const platform::net::Address& address);
  std::optional<platform::net::Address> address() const { return listener_.LocalAddress(); }
  void Stop();

 private:
  void Serve();

  const TrackerMetrics& metrics_;
  Clock clock_;
  platform::net::Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestra::tracker
