// The system's own HTTP client on Windows (WinHTTP): one POST, nothing to
// build or ship beside the program. The Linux build posts through libcurl, a
// library rather than the system, so this header has no Linux side;
// updater/log's Windows backend is its one user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::system_http {

// Bounds on a server that is not trusted to answer.
struct PostLimits {
  long connect_timeout_seconds = 0;
  long transfer_timeout_seconds = 0;
  std::size_t max_response_bytes = 0;  // read up to this, then stop
};

// Sends body to url (plain http only, no proxy, redirects not followed)
// with the given Content-Type. The answer's status code, or 0 when the URL
// is refused or no answer came. The answer's body is read up to the limit
// and dropped.
int Post(std::string_view url, std::string_view content_type, const std::string& body, const PostLimits& limits);

}  // namespace platform::system_http
