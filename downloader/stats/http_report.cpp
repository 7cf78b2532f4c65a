#include "downloader/stats/http_report.h"

#include "downloader/framework/log.h"
#include "downloader/net/http_requester.h"
#include "downloader/stats/report_endpoints.h"
#include "platform/fs.h"

namespace zelt {
namespace {

constexpr const char* kModule = "HttpReport";
constexpr const char* kContentType = "application/x-www-form-urlencoded";

std::string Head(const ReportOrigin& origin, const std::string& project) {
  return "clientip=" + origin.client_ip + "&dns=" + origin.dns + "&proj=" + project + "&tracert=";
}

}  // namespace

int TracertCode(int kind) {
  switch (kind) {
    case 0:
    case 1: return 3003;
    case 2: return 3001;
    case 3: return 3002;
    default: return 0;
  }
}

std::string ReportBody(const ReportOrigin& origin, const std::string& text, int kind, const std::string& project) {
  return Head(origin, project) + text + "[TracertCode]\n" + std::to_string(TracertCode(kind));
}

std::string ReportFileBody(const ReportOrigin& origin, const std::string& path, int kind,
                           const std::string& project, std::uint64_t max_bytes) {
  std::string body = Head(origin, project) + path + "\n[TracertCode]\n" + std::to_string(TracertCode(kind)) + "&dump=";
  const auto size = platform::fs::FileSize(path);
  if (size && *size > max_bytes) {
    return body + "(file too large: " + std::to_string(*size) + " bytes, at most " + std::to_string(max_bytes) +
           " are sent)";
  }
  std::string content;
  if (!size || !platform::fs::ReadWholeFile(path, content, max_bytes)) return body + "(file unreadable)";
  return body + content;
}

HttpReport::HttpReport(std::string report_url, ReportOrigin origin, std::uint32_t timeout_ms, ReportCutoff* cutoff)
    : report_url_(std::move(report_url)), origin_(std::move(origin)), timeout_ms_(timeout_ms), cutoff_(cutoff) {}

bool HttpReport::Post(const std::string& body) {
  std::string url, credentials;
  if (!SplitReportUrl(report_url_, url, credentials)) return false;
  if (cutoff_ != nullptr && cutoff_->given_up()) return false;
  HttpRequester requester;
  ReportCutoff::Guard guard(cutoff_, requester);
  return requester.Post(url, credentials, kContentType, body, timeout_ms_) == 0;
}

bool HttpReport::Report(const std::string& text, int kind, const std::string& project) {
  const std::string body = ReportBody(origin_, text, kind, project);
  ZLOG(log::kInfo, kModule, "HttpReport::Report post begin content=%s", body.c_str());
  const bool ok = Post(body);
  ZLOG(log::kInfo, kModule, "HttpReport::Report post end ret=%d", ok ? 0 : -1);
  return ok;
}

bool HttpReport::ReportFile(const std::string& path, int kind, const std::string& project) {
  const std::string body = ReportFileBody(origin_, path, kind, project);
  ZLOG(log::kInfo, kModule, "HttpReport::ReportFile post begin content=%s\n", body.c_str());
  const bool ok = Post(body);
  ZLOG(log::kInfo, kModule, "HttpReport::ReportFile post end ret=%d", ok ? 0 : -1);
  return ok;
}

}  // namespace zelt
