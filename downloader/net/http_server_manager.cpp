/*
 * Keeps a mutex-guarded table of CDN servers and chooses the server for each request. GetServer
 * first ages the states (an UNAVAILABLE server turns UNKNOWN with its factor made positive again
 * after kCdnUnavailableSeconds, and a pending request is dropped after kCdnPendingTimeoutSeconds),
 * then picks the server with the fewest bytes per unit of factor among those with a positive
 * factor and no running back-off. The callbacks OnHeader, OnTransportFailure and OnOutcome find a
 * server by id and change its state, the sign of its factor and its back-off; an id no longer in
 * the table is ignored. State times use the wall clock in seconds, the back-off uses the steady
 * clock in milliseconds.
 */
#include "downloader/net/http_server_manager.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include "downloader/framework/log.h"
#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {
namespace {

constexpr const char* kModule = "HttpServerManager";

// Positive maps INT32_MIN to INT32_MAX because negating it would overflow; Negative leaves zero
// and negative factors as they are, so a second error does not flip a factor back. Example: factor
// 3 becomes -3 on an error and 3 again once GetServer ages the server back to UNKNOWN.
std::int32_t Positive(std::int32_t f) { return f < 0 ? (f == INT32_MIN ? INT32_MAX : -f) : f; }
std::int32_t Negative(std::int32_t f) { return f > 0 ? -f : f; }

}  // namespace

std::string UrlHost(const std::string& url) {
  std::size_t begin = url.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  std::size_t end = url.find_first_of(":/", begin);
  return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

HttpServerManager::HttpServerManager(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::clock::UnixSeconds(); };
  // Installs the default steady clock and random draw, so ms_clock_ and draw_ are set from
  // construction on.
  set_backoff_clock({}, {});
}

void HttpServerManager::set_backoff_clock(MsClock clock, Draw draw) {
  std::lock_guard<std::mutex> lock(mutex_);
  ms_clock_ = clock ? std::move(clock) : MsClock([] { return platform::clock::SteadyMs(); });
  if (draw) {
    draw_ = std::move(draw);
  } else {
    // The engine sits behind a shared_ptr so that every copy of the std::function draws from one
    // engine state.
    auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
    draw_ = [engine](std::uint64_t span) {
      return span == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, span - 1)(*engine);
    };
  }
}

// Callers hold mutex_, so draw_ runs under the lock. Example: failures 1 gives wait 1000 and half
// 500, so 500 plus a draw from [0, 500], i.e. 500 to 1000 ms; failures 3 gives 2000 to 4000 ms.
// Beyond 16 failures the shift is skipped and the wait stays at kCdnBackoffMaxMs. The min with
// half bounds a draw that returns more than the span.
std::uint64_t HttpServerManager::BackoffMs(std::uint32_t failures) {
  std::uint64_t wait = kCdnBackoffMaxMs;
  if (failures == 0) return 0;
  if (failures <= 16) wait = std::min<std::uint64_t>(std::uint64_t{kCdnBackoffFirstMs} << (failures - 1), kCdnBackoffMaxMs);
  const std::uint64_t half = wait / 2;
  return wait - half + std::min<std::uint64_t>(draw_(half + 1), half);
}

bool HttpServerManager::AddServer(const std::string& url, std::int32_t factor) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  if (url.empty() || url.size() > kMaxCdnUrlBytes || servers_.size() >= kMaxCdnServers) return false;
  CdnServer s;
  // Ids go -1, -2, ... and next_id_ is not reset by Clear, so an id is never handed out twice,
  // even across a rebuilt table.
  s.id = next_id_--;
  s.url = url;
  // Trailing separators would double the one put before the file name.
  while (s.url.size() > 1 && s.url.back() == '/') s.url.pop_back();
  s.factor = factor;
  s.stateTime = Now();
  servers_.push_back(std::move(s));
  return true;
}

void HttpServerManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.clear();
}

bool HttpServerManager::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return servers_.empty();
}

// Linear search; the caller must hold mutex_, and the pointer is only good until servers_ changes
// size.
CdnServer* HttpServerManager::Find(std::int32_t id) {
  for (CdnServer& s : servers_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<CdnChoice> HttpServerManager::GetServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  const std::int64_t now = Now();
  for (CdnServer& s : servers_) {
    // After kCdnUnavailableSeconds an UNAVAILABLE server is tried again with its positive factor;
    // an UNKNOWN server whose request never got a header only has its pending flag cleared.
    if (s.state == CdnState::kUnavailable && now - s.stateTime > kCdnUnavailableSeconds) {
      s.state = CdnState::kUnknown;
      ZLOG(log::kNotice, kModule, "CDN %s UNKNOWN", s.url.c_str());
      s.pending = false;
      s.factor = Positive(s.factor);
      s.stateTime = now;
    } else if (s.state == CdnState::kUnknown && s.pending &&
               now - s.stateTime > kCdnPendingTimeoutSeconds) {
      ZLOG(log::kNotice, kModule, "CDN %s UNKNOWN timeout.", s.url.c_str());
      s.pending = false;
      s.stateTime = now;
    }
  }
  const std::uint64_t now_ms = ms_clock_();
  auto waiting = [now_ms](const CdnServer& s) { return s.failures != 0 && now_ms < s.notBeforeMs; };
  CdnServer* best = nullptr;
  std::uint64_t best_load = 0;
  for (CdnServer& s : servers_) {
    if (s.factor <= 0 || waiting(s)) continue;
    // Example: A with 9000 bytes and factor 3 has load 3000, B with 4000 bytes and factor 1 has
    // load 4000, so A is picked; on a tie the earlier server stays.
    std::uint64_t load = (s.contentBytes + s.receivedBytes) / static_cast<std::uint64_t>(s.factor);
    if (best == nullptr || load < best_load) {
      best = &s;
      best_load = load;
    }
  }
  // When every server has a factor of zero or less, the one with the fewest requests that is not
  // in back-off is taken instead.
  if (best == nullptr) {
    for (CdnServer& s : servers_) {
      if (waiting(s)) continue;
      if (best == nullptr || s.requestCount < best->requestCount) best = &s;
    }
  }
  if (best == nullptr) return std::nullopt;
  ++best->requestCount;
  best->pending = true;
  // A failing server is handed out only once per back-off wait: its next turn is pushed out at
  // each hand-out.
  if (best->failures != 0) best->notBeforeMs = now_ms + BackoffMs(best->failures);
  ZLOG(log::kTrace, kModule, "request to server : %s", best->url.c_str());
  // The URL is copied out, and later calls refer to the server by id only.
  return CdnChoice{best->id, best->url, best->wholeFiles};
}

void HttpServerManager::OnHeader(std::int32_t id, std::uint64_t header_bytes,
                                 std::uint64_t content_bytes, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  CdnServer* s = Find(id);
  if (s == nullptr) return;
  s->headerBytes += header_bytes;
  s->contentBytes += content_bytes;
  s->pending = false;
  // A 2xx status makes the server AVAILABLE (stateTime only changes on a state change); 1xx and
  // 3xx leave the state alone; any other status, an empty one included, makes it UNAVAILABLE with
  // a negated factor.
  const char first = status.empty() ? '\0' : status[0];
  if (first == '2') {
    if (s->state != CdnState::kAvailable) s->stateTime = Now();
    s->state = CdnState::kAvailable;
  } else if (first != '1' && first != '3') {
    s->state = CdnState::kUnavailable;
    ZLOG(log::kWarning, kModule, "CDN %s UNAVAILABLE", s->url.c_str());
    s->stateTime = Now();
    s->factor = Negative(s->factor);
  }
}

void HttpServerManager::OnRangeIgnored(std::int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  CdnServer* s = Find(id);
  // Logged once: later calls return early.
  if (s == nullptr || s->wholeFiles) return;
  s->wholeFiles = true;
  ZLOG(log::kNotice, kModule, "CDN %s ignores Range: whole files from it", s->url.c_str());
}

void HttpServerManager::OnRefuse(std::int32_t id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  CdnServer* s = Find(id);
  if (s == nullptr) return;
  // Only logged; state, factor and back-off stay as they are.
  ZLOG(log::kWarning, kModule, "CDN %s, Request refuse. %s", s->url.c_str(), reason.c_str());
}

void HttpServerManager::OnTransportFailure(std::int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  CdnServer* s = Find(id);
  if (s == nullptr) return;
  s->pending = false;
  s->state = CdnState::kUnavailable;
  ZLOG(log::kWarning, kModule, "CDN %s UNAVAILABLE", s->url.c_str());
  s->stateTime = Now();
  s->factor = Negative(s->factor);
}

void HttpServerManager::OnOutcome(std::int32_t id, bool progressed) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  CdnServer* s = Find(id);
  if (s == nullptr) return;
  if (progressed) {
    s->failures = 0;
    s->notBeforeMs = 0;
    return;
  }
  // Saturating count, so the failure count never wraps to zero.
  if (s->failures < UINT32_MAX) ++s->failures;
  const std::uint64_t now = ms_clock_();
  // The max keeps a later turn already set by a hand-out in GetServer.
  s->notBeforeMs = std::max(s->notBeforeMs, now + BackoffMs(s->failures));
  ZLOG(log::kWarning, kModule, "CDN %s failed %u times in a row, next try in %u ms", s->url.c_str(),
       s->failures, static_cast<unsigned>(s->notBeforeMs - now));
}

void HttpServerManager::AddReceived(std::int32_t id, std::uint64_t bytes, std::int64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  CdnServer* s = Find(id);
  if (s == nullptr) return;
  s->receivedBytes += bytes;
  // Integer division buckets bytes by minute; the map is ordered, so erasing begin() drops the
  // oldest minute and at most kCdnHistoryMinutes buckets remain.
  s->minuteBytes[time / 60] += bytes;
  while (s->minuteBytes.size() > kCdnHistoryMinutes) s->minuteBytes.erase(s->minuteBytes.begin());
}

std::vector<CdnServer> HttpServerManager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, taken under the lock, that callers can read without it.
  return servers_;
}

std::vector<std::string> HttpServerManager::MostUsedHosts(std::size_t max) const {
  std::vector<std::pair<std::uint64_t, std::string>> used;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CdnServer& s : servers_) {
      if (s.receivedBytes == 0) continue;
      std::string host = UrlHost(s.url);
      // Servers on the same host (different ports or paths) add up to one entry; servers that
      // delivered nothing are left out.
      auto it = std::find_if(used.begin(), used.end(), [&](const auto& u) { return u.second == host; });
      if (it == used.end()) used.emplace_back(s.receivedBytes, host);
      else it->first += s.receivedBytes;
    }
  }
  // stable_sort keeps hosts with equal byte counts in the order their first server has in the
  // table.
  std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < used.size() && i < max; ++i) out.push_back(used[i].second);
  return out;
}

void HttpServerManager::CheckInvariant() const {
  // Ids must strictly decrease along the table, which holds because AddServer appends with
  // next_id_-- and nothing reorders servers_.
  std::int32_t expect = -1;
  for (const CdnServer& s : servers_) {
    KESTRA_INVARIANT(s.id <= expect, "server ids out of order or reused");
    expect = s.id - 1;
    KESTRA_INVARIANT(s.minuteBytes.size() <= kCdnHistoryMinutes, "history longer than its minutes");
  }
  KESTRA_INVARIANT(servers_.size() <= kMaxCdnServers, "more servers than the table holds");
}

}  // namespace zelt
