/*
 * Keeps the core's settings: 32-bit values in an array of atomics indexed by ConfigInt, lists and
 * addresses under lists_mutex_, and the download state with its history under state_mutex_. The
 * constructor fills the defaults, and Start binds the network service if it is registered. Each
 * Run pass checks the reload interval, may ask for the server configuration text and polls for the
 * answer. An answer is verified against the release keys before ApplyServerConfig splits it into
 * key=value lines that ApplyLine checks and stores one by one.
 */
#include "downloader/services/config_service.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "downloader/framework/log.h"
#include "downloader/framework/service_lookup.h"
#include "downloader/services/shell_info.h"
#include "platform/clock.h"

namespace zelt {
namespace {

constexpr const char* kModule = "ConfigService";

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips spaces, tabs, CR and LF from both ends. An all-blank string becomes empty, and
// ApplyServerConfig skips an empty value.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// "%d": leading blanks, a sign, digits; the rest is ignored. Values beyond
// 32 bits are refused.
std::optional<std::int32_t> ScanInt(const std::string& s) {
  // from_chars accepts a minus sign but not a plus, so one leading plus is skipped here. " 42abc"
  // gives 42 and "+7" gives 7, while "abc" and "99999999999" give nothing.
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Splits on runs of blanks and returns at most kMaxListEntries (64) tokens; anything after the
// 64th is dropped. "a  b\tc" gives a, b and c, and an all-blank text gives an empty list.
std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < kMaxListEntries) {
    // Line breaks separate too: an address must never carry one into a
    // request line.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Pairs a key name of the server configuration with the slot in ints_ that it sets.
struct IntKey {
  const char* key;
  ConfigInt field;
};

constexpr IntKey kIntKeys[] = {
    {"MaxUploadConnNum", ConfigInt::kMaxUploadConnNum},
    {"MaxDownloadConnNum", ConfigInt::kMaxDownloadConnNum},
    {"MaxNetworkConnNum", ConfigInt::kMaxNetworkConnNum},
    {"EruptConnectNum", ConfigInt::kEruptConnectNum},
    {"MaxWaitTime", ConfigInt::kMaxWaitTime},
    {"MaxTryTime", ConfigInt::kMaxTryTime},
    {"GetPeerListIntervalSecond", ConfigInt::kGetPeerListIntervalSecond},
    {"StateReportIntervalPercent", ConfigInt::kStateReportIntervalPercent},
    {"CleanupPeerIntervalSecond", ConfigInt::kCleanupPeerIntervalSecond},
    {"UploadThreadNum", ConfigInt::kUploadThreadNum},
    {"MaxWaitTask", ConfigInt::kMaxWaitTask},
    {"HttpDownloadThreadNum", ConfigInt::kHttpDownloadThreadNum},
    {"UploadBandLimitSecond", ConfigInt::kUploadBandLimitSecond},
    {"DownloadBandLimitSecond", ConfigInt::kDownloadBandLimitSecond},
    {"UpdateConfigIntervalSecond", ConfigInt::kUpdateConfigIntervalSecond},
    {"ReportMask", ConfigInt::kReportMask},
};

// Keys whose value is stored as 0 or 1, whatever number is given.
constexpr IntKey kFlagKeys[] = {
    {"IsUpdaterInfoFolderHidden", ConfigInt::kIsUpdaterInfoFolderHidden},
    {"DeleteDownloadInfo", ConfigInt::kDeleteDownloadInfo},
    {"UsingUPnP", ConfigInt::kUsingUPnP},
    {"ReportEnable", ConfigInt::kReportEnable},
};

}  // namespace

// Each entry loses one double quote at each end, then splits at the first '<'. For host/a<3>, the
// URL is host/a and the factor 3 is read from the text between '<' and the last character. A
// missing or non-numeric factor reads as 0. An entry starting with '<' has an empty URL and is
// skipped.
std::vector<CdnEntry> ParseCdnList(const std::string& text) {
  std::vector<CdnEntry> out;
  for (std::string entry : SplitBlanks(text)) {
    if (!entry.empty() && entry.front() == '"') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '"') entry.pop_back();
    CdnEntry item;
    std::size_t lt = entry.find('<');
    item.url = entry.substr(0, lt);
    if (lt != std::string::npos && entry.size() >= lt + 2) {
      // between the "<" and the last character, taken to be ">"
      std::string factor = entry.substr(lt + 1, entry.size() - lt - 2);
      item.factor = ScanInt(factor).value_or(0);
    }
    if (!item.url.empty()) out.push_back(std::move(item));
  }
  return out;
}

// Values tied to a run come from the parameters, and the rest are fixed here, such as the 60 s
// reload interval and report mask -1. Bools become 0 or 1. The tick source defaults to the
// platform clock.
ConfigService::ConfigService(const Parameters& params)
    : params_(params),
      release_keys_(ReleaseKeys::FromParameters(params)),
      tick_([] { return platform::clock::TickCount(); }) {
  auto set = [this](ConfigInt f, std::int32_t v) { ints_[static_cast<std::size_t>(f)] = v; };
  set(ConfigInt::kMaxUploadConnNum, params.max_upload_num);
  set(ConfigInt::kMaxDownloadConnNum, params.max_download_num);
  set(ConfigInt::kMaxNetworkConnNum, 512);
  set(ConfigInt::kEruptConnectNum, 5);
  set(ConfigInt::kMaxWaitTime, 1);
  set(ConfigInt::kMaxTryTime, 10);
  set(ConfigInt::kGetPeerListIntervalSecond, 3);
  set(ConfigInt::kStateReportIntervalPercent, params.report_percent_interval);
  set(ConfigInt::kCleanupPeerIntervalSecond, 1);
  set(ConfigInt::kUploadThreadNum, params.upload_thread_num);
  set(ConfigInt::kMaxWaitTask, params.max_wait_task);
  set(ConfigInt::kHttpDownloadThreadNum, params.http_thread_num);
  set(ConfigInt::kUploadBandLimitSecond, static_cast<std::int32_t>(params.upload_limit));
  set(ConfigInt::kDownloadBandLimitSecond, static_cast<std::int32_t>(params.download_limit));
  set(ConfigInt::kUpdateConfigIntervalSecond, 60);
  set(ConfigInt::kReportMask, -1);
  set(ConfigInt::kIsUpdaterInfoFolderHidden, params.info_folder_hidden ? 1 : 0);
  set(ConfigInt::kDeleteDownloadInfo, params.delete_download_info ? 1 : 0);
  set(ConfigInt::kUsingUPnP, params.using_upnp ? 1 : 0);
  set(ConfigInt::kReportEnable, params.http_report ? 1 : 0);
  tcp_port_ = params.tcp_listen_port;
  udp_port_ = params.udp_port;
  http_list_ = params.http_urls;
}

// When release keys are required, logs either the load error or each key's fingerprint. The phase
// completes in both cases.
int ConfigService::Init() {
  ZLOG(log::kInfo, kModule, "ConfigService::Init");
  if (release_keys_.required()) {
    if (release_keys_.keys().empty()) {
      ZLOG(log::kError, kModule, "release key file %s: %s: every task and configuration is refused",
           params_.release_key_file.c_str(),
           kestra::signing::KeyFileErrorText(release_keys_.error()).c_str());
    } else {
      for (const kestra::signing::PublicKey& key : release_keys_.keys())
        ZLOG(log::kNotice, kModule, "release key %s", key.Fingerprint().c_str());
    }
  }
  return framework::kPhaseDone;
}

int ConfigService::Start() {
  ZLOG(log::kInfo, kModule, "ConfigService::Start");
  // The configuration waits for nobody: the network service (registered, not
  // yet started) is only needed once the task description asks for the
  // server configuration, and a core without one keeps its local settings.
  return framework::ServiceLookup(registry_, kModule)
      .Optional(network_, kNetworkServiceName)
      .Result();
}

// The first pass only starts the timer, so no reload is requested until a full interval has
// passed. ApplyLine caps server values at 4294967 s (4294967000 ms), so seconds times 1000 fits 32
// bits; the default 60 gives 60000 ms. The timer restarts even while periodic reload is off.
int ConfigService::Run() {
  std::uint32_t now = tick_();
  if (!has_last_load_) {
    has_last_load_ = true;
    last_load_tick_ = now;
  } else {
    std::uint32_t interval_ms =
        static_cast<std::uint32_t>(Get(ConfigInt::kUpdateConfigIntervalSecond)) * 1000u;
    if (platform::clock::TicksSince(last_load_tick_, now) >= interval_ms) {
      last_load_tick_ = now;
      if (periodic_reload_) LoadConfigFromServer();
    }
  }
  // Polled on every pass, whether the request came from the timer or from a direct
  // LoadConfigFromServer call.
  CheckResponse();
  return framework::kPhaseNotYet;
}

int ConfigService::Stop() {
  ZLOG(log::kInfo, kModule, "ConfigService::Stop");
  return framework::kPhaseDone;
}

int ConfigService::Release() {
  ZLOG(log::kInfo, kModule, "ConfigService::Release");
  return framework::kPhaseDone;
}

// Lock-free read. The field must be below kCount, because it indexes ints_ directly.
std::int32_t ConfigService::Get(ConfigInt field) const {
  return ints_[static_cast<std::size_t>(field)].load();
}

void ConfigService::Set(ConfigInt field, std::int32_t value) {
  ints_[static_cast<std::size_t>(field)] = value;
}

// Every call is recorded, a repeated state included, so the history lists each transition in
// order.
void ConfigService::SetState(std::int32_t state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  history_.push_back(state);
  state_ = state;
  InteractiveValue(kestra::protocol::kKeyP2PState, "%d", state);
  ZLOG(log::kNotice, kModule, "ConfigService::SetState state=%d", state);
}

std::int32_t ConfigService::State() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

std::vector<std::int32_t> ConfigService::StateHistory() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return history_;
}

// Returns at once when only local settings are allowed, when a fetch is outstanding, when no
// address is known or when no network service is bound. request_pending_ is set only if the fetch
// started, so at most one is in flight.
void ConfigService::LoadConfigFromServer() {
  if (params_.only_local_config || request_pending_) return;
  std::string address = server_config_address();
  if (address.empty()) return;
  ZLOG(log::kNotice, kModule, "ConfigService::LoadConfigFromServer");
  if (network_ == nullptr) return;
  if (network_->StartTextFetch(http_list(), address, release_keys_.required())) request_pending_ = true;
}

void ConfigService::CheckResponse() {
  if (!request_pending_) return;
  // No service can answer, so the pending flag is dropped rather than left set.
  if (network_ == nullptr) {
    request_pending_ = false;
    return;
  }
  TextFetchResult fetched;
  // False means no answer has arrived yet: the flag stays set and the next Run polls again.
  if (!network_->TakeTextFetch(fetched)) return;
  request_pending_ = false;
  if (!fetched.ok) return;
  // Checked whole before anything is applied: a text is taken entirely or
  // not at all, and the current servers stay.
  const kestra::signing::DocumentTrust trust =
      release_keys_.Check(fetched.url, fetched.signature_ok ? fetched.signature : std::string(), fetched.body);
  if (trust != kestra::signing::DocumentTrust::Ok) {
    ZLOG(log::kWarning, kModule, "server configuration %s ignored: %s", fetched.url.c_str(),
         std::string(kestra::signing::DocumentTrustText(trust)).c_str());
    return;
  }
  ApplyServerConfig(fetched.body);
}

int ConfigService::ApplyServerConfig(const std::string& text) {
  // A text over 64 KiB is refused whole and reports 0 changes.
  if (text.size() > kMaxServerConfigBytes) {
    ZLOG(log::kError, kModule, "server configuration of %zu bytes refused", text.size());
    return 0;
  }
  int changed = 0;
  std::size_t pos = 0;
  // Splits on LF, and a last line without one is still read; Trim removes the CR. The first '='
  // divides key from value, so a value may contain '='. " MaxTryTime = 7\r" gives key MaxTryTime
  // and value 7. Lines with no '=' or with an empty value are skipped.
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (value.empty()) continue;
    // Counts accepted lines, not differences: a value equal to the current one still counts.
    if (ApplyLine(key, value)) ++changed;
  }
  return changed;
}

// Tries the integer table, then the flag table, then the named lists and texts. The first match
// decides, and an unknown key returns false. A rejected value leaves the current setting
// unchanged.
bool ConfigService::ApplyLine(const std::string& key, const std::string& value) {
  for (const IntKey& k : kIntKeys) {
    if (key != k.key) continue;
    std::optional<std::int32_t> n = ScanInt(value);
    if (!n) return false;
    // Counts, intervals and limits are never negative; the reload interval
    // stays at least a second so that a bad value cannot turn the reload
    // into a flood of requests.
    if (k.field != ConfigInt::kReportMask && *n < 0) return false;
    if (k.field == ConfigInt::kUpdateConfigIntervalSecond &&
        (*n < 1 || *n > kMaxUpdateConfigIntervalSecond)) {
      return false;
    }
    Set(k.field, *n);
    return true;
  }
  for (const IntKey& k : kFlagKeys) {
    if (key != k.key) continue;
    std::optional<std::int32_t> n = ScanInt(value);
    if (!n) return false;
    Set(k.field, *n != 0 ? 1 : 0);
    return true;
  }
  if (key == "CDNList") {
    std::vector<CdnEntry> list = ParseCdnList(value);
    // An empty result keeps the current list, so a blank or unparsable value cannot wipe the
    // servers.
    if (list.empty()) return false;
    set_cdn_list(std::move(list));
    return true;
  }
  if (key == "HttpList") {
    std::vector<std::string> list = SplitBlanks(value);
    if (list.empty()) return false;
    set_http_list(std::move(list));
    return true;
  }
  // Any non-empty text is taken as given. Unlike the CDN list, it raises no changed flag.
  if (key == "IPDNSPickerURL") {
    std::lock_guard<std::mutex> lock(lists_mutex_);
    ip_dns_picker_url_ = value;
    return true;
  }
  return false;
}

// Getters return copies made under the lock, so callers never hold a reference into a list that
// another thread may replace.
std::vector<CdnEntry> ConfigService::cdn_list() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return cdn_list_;
}

// Raises the flag that TakeCdnListChanged reads and clears, so a reader sees one change however
// many replacements came before it.
void ConfigService::set_cdn_list(std::vector<CdnEntry> list) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  cdn_list_ = std::move(list);
  cdn_list_changed_ = true;
}

std::vector<TrackerAddress> ConfigService::tracker_list() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return tracker_list_;
}

void ConfigService::set_tracker_list(std::vector<TrackerAddress> list) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  tracker_list_ = std::move(list);
}

// Reading and clearing happen under one lock, so two callers never both see the same change.
bool ConfigService::TakeCdnListChanged() {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  bool changed = cdn_list_changed_;
  cdn_list_changed_ = false;
  return changed;
}

std::vector<std::string> ConfigService::http_list() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return http_list_;
}

void ConfigService::set_http_list(std::vector<std::string> list) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  http_list_ = std::move(list);
}

std::string ConfigService::ip_dns_picker_url() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return ip_dns_picker_url_;
}

std::string ConfigService::server_config_address() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return server_config_address_;
}

void ConfigService::set_server_config_address(const std::string& address) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  server_config_address_ = address;
}

std::string ConfigService::main_server_ip() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return main_server_ip_;
}

// The IP and the port are written together under the lock.
void ConfigService::set_main_server(const std::string& ip, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  main_server_ip_ = ip;
  main_server_port_ = port;
}

ConfigService::InfoFilePaths ConfigService::info_file_paths() const {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  return info_paths_;
}

void ConfigService::set_info_file_paths(const InfoFilePaths& paths) {
  std::lock_guard<std::mutex> lock(lists_mutex_);
  info_paths_ = paths;
}

}  // namespace zelt
