// Reads a tracker's counters the way a Prometheus scrape does: GET /metrics
// on its --metrics port of 127.0.0.1, one request per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestra::test {

// The body of a 200 answer to GET /metrics; nothing when none came.
std::optional<std::string> ScrapeMetrics(std::uint16_t port);

// The value of one sample ("name{label=\"v\"}") in a scrape; nothing when absent.
std::optional<std::uint64_t> MetricSample(const std::string& scrape, const std::string& series);

}  // namespace kestra::test
