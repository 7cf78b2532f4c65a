// The report POST to the studio's report endpoint: a text report, or a
// file (a crash dump) with its content. Best effort: a failure is logged
// and returned, never retried.
#pragma once

#include <cstdint>
#include <string>

#include "downloader/stats/report_cutoff.h"

namespace zelt {

// A file larger than this is not sent: a cut dump is useless.
inline constexpr std::uint64_t kMaxReportFileBytes = 8u << 20;

// The code a report kind is filed under.
int TracertCode(int kind);

struct ReportOrigin {
  std::string client_ip;  // the local address text
  std::string dns;        // the first DNS server, dotted
};

std::string ReportBody(const ReportOrigin& origin, const std::string& text, int kind, const std::string& project);
// The file's whole content goes after "&dump="; a file that cannot be read
// or is too large is named with the reason instead.
std::string ReportFileBody(const ReportOrigin& origin, const std::string& path, int kind,
                           const std::string& project, std::uint64_t max_bytes = kMaxReportFileBytes);

class HttpReport {
 public:
  // cutoff (optional): a post is not made, or ends, once it is given up.
  HttpReport(std::string report_url, ReportOrigin origin, std::uint32_t timeout_ms, ReportCutoff* cutoff = nullptr);

  bool Report(const std::string& text, int kind, const std::string& project);
  bool ReportFile(const std::string& path, int kind, const std::string& project);

 private:
  bool Post(const std::string& body);

  std::string report_url_;
  ReportOrigin origin_;
  std::uint32_t timeout_ms_;
  ReportCutoff* cutoff_;
};

}  // namespace zelt
