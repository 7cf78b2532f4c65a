/*
 * Starts nginx with an extra access log of four fields per request. It reads that log back as
 * lines and sums body bytes by path prefix.
 */
#include "tests/support/logged_nginx.h"

#include <sstream>

namespace kestra::test {

LoggedNginx::LoggedNginx(const std::string& root, const std::string& extra) {
  NginxOptions o;
  // Lines reads these fields back in this order, so the two must change together.
  o.http_config = "log_format ranges '$status $uri $http_range $body_bytes_sent';";
  o.server_config = "access_log " + (logs_ / "ranges.log") + " ranges;\n" + extra;
  server_ = std::make_unique<NginxServer>(root, o);
}

std::vector<LoggedNginx::Line> LoggedNginx::Lines() const {
  std::vector<Line> out;
  std::istringstream in(logs_.Read("ranges.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Line l;
    // A request without a Range header logs "-" there.
    f >> l.status >> l.uri >> l.range >> l.bytes;
    out.push_back(l);
  }
  return out;
}

std::uint64_t LoggedNginx::BytesUnder(const std::string& prefix) const {
  std::uint64_t n = 0;
  for (const Line& l : Lines()) {
    // A prefix longer than the path simply does not match.
    if (l.uri.compare(0, prefix.size(), prefix) == 0) n += l.bytes;
  }
  return n;
}

}  // namespace kestra::test
