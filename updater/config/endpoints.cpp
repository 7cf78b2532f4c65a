/*
 * Builds the fixed server addresses the updater uses by joining one of seven host constants with a
 * fixed path. KESTRA_RELEASE_HOSTS chooses which host set is compiled in, and without it every
 * host is loopback. Only the client-log address can be changed at run time, through an environment
 * variable that takes precedence over the compiled host.
 */
#include "updater/config/endpoints.h"

#include <cstdlib>

namespace kestra::config::endpoints {
namespace {

#ifdef KESTRA_RELEASE_HOSTS
constexpr const char* kListServer = "http://192.0.2.10";  // internal list server, by address
constexpr const char* kGameSite = "http://www.vandor.example";
constexpr const char* kUpdateServer = "http://update.vandor.example";
constexpr const char* kServiceSite = "http://kf.vandor.example";
constexpr const char* kForumSite = "http://bbs.vandor.example";
constexpr const char* kMakerSite = "http://www.korvel.example";
constexpr const char* kClientLogServer = "http://clientlog.korvel.example";
#else
constexpr const char* kListServer = "http://127.0.0.1";
constexpr const char* kGameSite = "http://127.0.0.1";
constexpr const char* kUpdateServer = "http://127.0.0.1";
constexpr const char* kServiceSite = "http://127.0.0.1";
constexpr const char* kForumSite = "http://127.0.0.1";
constexpr const char* kMakerSite = "http://127.0.0.1";
constexpr const char* kClientLogServer = "http://127.0.0.1";
#endif

// Plain concatenation with no separator added, so each path must start with "/"; joining a host
// with "/" gives the host followed by a single slash.
std::string On(const char* host, const char* path) { return std::string(host) + path; }

}  // namespace

// The list path is shared through the header so that other code can name the same file.
std::string DefaultPatchListUrl() { return On(kListServer, kPatchListPath); }
std::string DefaultNoticeUrl() { return On(kGameSite, "/images/ad_pic/patchinfo.txt"); }
std::string DefaultTaskBase() { return On(kUpdateServer, "/"); }
std::string HelpPageUrl() { return On(kServiceSite, "/res/guide/paper/8036.html"); }
std::string PatchDownloadPageUrl() { return On(kGameSite, "/download/patch.html"); }
std::string ManualUpdatePageUrl() { return On(kGameSite, "/introduce/newcomer/mend.html"); }
std::string GameHomePageUrl() { return On(kGameSite, "/"); }
std::string MaintenanceNewsUrl() { return On(kGameSite, "/news/maint.html"); }
std::string ForumThreadUrl() { return On(kForumSite, "/viewthread.php?tid=1345657"); }
std::string MakerHomePageUrl() { return On(kMakerSite, "/"); }

// Read on every call, so a test can set or change the variable after the process starts.
std::string ClientLogUrl() {
  const char* override_url = std::getenv("KESTRA_CLIENTLOG_URL");
  // An empty value counts as unset and falls back to the compiled address; any other value is
  // returned as it is, with no check of its form.
  if (override_url != nullptr && *override_url != '\0') return override_url;
  return On(kClientLogServer, "/ClientLog/main.py");
}

}  // namespace kestra::config::endpoints
