// Where the statistics go: the statistics query endpoint (GET) and the
// report endpoint (POST with Basic credentials in its URL). One piece of
// configuration, set by build options; a test hands its own to the
// recorder.
#pragma once

#include <string>

namespace zelt {

struct StatEndpoints {
  std::string query_url;   // "http://HOST[:PORT]/query"
  std::string report_url;  // "http://USER:PASSWORD@HOST:PORT/update.php"
};

// Tests running a whole core point it at their own listeners through these
// variables; a value is taken only when it names a 127.0.0.0/8 address.
inline constexpr const char* kStatsQueryUrlVariable = "KESTRA_STATS_QUERY_URL";
inline constexpr const char* kReportUrlVariable = "KESTRA_REPORT_URL";

// The endpoints this build was configured with (or the tests' loopback ones).
StatEndpoints BuiltInStatEndpoints();
// True for "http://[USER:PASSWORD@]127.x.y.z[:PORT]/...".
bool IsLoopbackHttpUrl(const std::string& url);

// A report URL split into the URL to post to and "USER:PASSWORD"; false
// when it carries no credentials or is not an HTTP URL.
bool SplitReportUrl(const std::string& report_url, std::string& post_url, std::string& credentials);

}  // namespace zelt
