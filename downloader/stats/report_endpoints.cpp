#include "downloader/stats/report_endpoints.h"

#include <cstdlib>

#include "downloader/net/http_requester.h"
#include "platform/net.h"

namespace zelt {
namespace {

std::string FromEnvironment(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  if (value != nullptr && IsLoopbackHttpUrl(value)) return value;
  return built_in;
}

}  // namespace

StatEndpoints BuiltInStatEndpoints() {
  return {FromEnvironment(kStatsQueryUrlVariable, KESTRA_STATS_QUERY_URL),
          FromEnvironment(kReportUrlVariable, KESTRA_REPORT_URL)};
}

bool IsLoopbackHttpUrl(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return false;
  std::string plain = url, credentials;
  if (url.find('@') != std::string::npos && !SplitReportUrl(url, plain, credentials)) return false;
  HttpUrl parts;
  if (!SplitHttpUrl(plain, parts) || !platform::net::IsDottedIpv4(parts.host)) return false;
  const auto ip = platform::net::ParseIpv4(parts.host);
  return ip && (*ip >> 24) == 127;
}

bool SplitReportUrl(const std::string& report_url, std::string& post_url, std::string& credentials) {
  static constexpr std::string_view kScheme = "http://";
  if (report_url.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::size_t host_start = kScheme.size();
  const std::size_t slash = report_url.find('/', host_start);
  const std::size_t at = report_url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < host_start) return false;
  credentials = report_url.substr(host_start, at - host_start);
  if (credentials.find(':') == std::string::npos) return false;
  post_url = std::string(kScheme) + report_url.substr(at + 1);
  return true;
}

}  // namespace zelt
