// The client log's POST through WinHTTP, the system's own HTTP client: no
// library to build or ship for Windows.
#include "platform/system_http.h"
#include "updater/log/http_post.h"

namespace kestra::log {

void SetUpHttpPost() {}

bool HttpPost(const std::string& url, const std::string& body) {
  platform::system_http::PostLimits limits;
  limits.connect_timeout_seconds = kPostConnectTimeoutSeconds;
  limits.transfer_timeout_seconds = kPostTransferTimeoutSeconds;
  limits.max_response_bytes = kPostMaxResponseBytes;
  return platform::system_http::Post(url, "application/x-www-form-urlencoded", body, limits) == 200;
}

}  // namespace kestra::log
