// Seeds: requests a scraper, a health check and a careless client send.
// fuzz-libs: kestra_trackerops
#include <string>

#include "fuzz/support/seed_writer.h"
#include "tools/tracker/limits.h"

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  using kestra::fuzz::WriteSeed;
  WriteSeed(dir, "scrape",
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9469\r\nUser-Agent: Prometheus/2.45.0\r\n"
            "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
            "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n");
  WriteSeed(dir, "health", "GET /health HTTP/1.0\r\n\r\n");
  // A query in the target, and a Content-Length on a request that has no body.
  WriteSeed(dir, "query", "GET /metrics?name[]=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  WriteSeed(dir, "post", "POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  // Ends before the blank line, so the head is not yet complete.
  WriteSeed(dir, "half", "GET /metrics HTTP/1.1\r\nHost: x\r\n");
  // The 19 bytes of request line and "X: ", then kMaxRequestHeadBytes − 24 letters, then the
  // closing 4 bytes come to kMaxRequestHeadBytes − 1, so the whole head sits one byte under the
  // bound.
  WriteSeed(dir, "long_header",
            "GET / HTTP/1.1\r\nX: " + std::string(kestra::tracker::kMaxRequestHeadBytes - 24, 'a') + "\r\n\r\n");
  return 0;
}
