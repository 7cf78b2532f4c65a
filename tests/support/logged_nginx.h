// A real nginx (nginx_server.h) whose access log lists, per request, the
// status, the path, the Range field and the body bytes sent: what a test
// reads to learn which server sent which parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

class LoggedNginx {
 public:
  // extra: text inside the server block, e.g. "limit_rate 3m;".
  explicit LoggedNginx(const std::string& root, const std::string& extra = {});

  struct Line {
    std::string status, uri, range;
    std::uint64_t bytes = 0;
  };
  // The requests answered so far (nginx logs a request after answering it).
  std::vector<Line> Lines() const;
  // Body bytes sent for paths that start with the prefix.
  std::uint64_t BytesUnder(const std::string& prefix) const;
  std::string Url(const std::string& path = {}) const { return server_->Url(path); }
  // Ends nginx once every open request is finished and logged, so that the
  // lines are complete; true when it ended within timeout_ms.
  bool Finish(int timeout_ms) { return server_->Quit(timeout_ms); }

 private:
  TempDir logs_;
  std::unique_ptr<NginxServer> server_;
};

}  // namespace kestra::test
