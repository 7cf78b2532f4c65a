/*
 * Drives the statistics recorder through the service phases. Start binds a host: the injected one,
 * or a ServiceStatHost over the config, file system and P2P client once they are up. Begin then
 * records the begin state, the start time and the byte baselines. Each Run pass measures rates and
 * checks for a stall at most once per kStatIntervalMs, and checks for completion on every pass.
 * Completion and Stop both go through ReportServer, where the ReportOnce flags keep each report to
 * one per process and the ReportCutoff skips reports still to come. Rates, history and the
 * collected report sit under mutex_ because other threads read them through the service interface.
 */
#include "downloader/stats/stat_recorder.h"

#include <cinttypes>

#include "downloader/framework/log.h"
#include "downloader/framework/service_lookup.h"
#include "downloader/net/http_requester.h"
#include "downloader/p2p/p2p_client.h"
#include "downloader/services/config_service.h"
#include "downloader/stats/http_report.h"
#include "platform/clock.h"

namespace zelt {
namespace {

using framework::kPhaseDone;
using framework::kPhaseFailed;
using framework::kPhaseNotYet;

constexpr const char* kModule = StatRecorder::kModule;

// Converts a byte delta over elapsed_ms into KiB/s, treating a zero interval as 1 ms so the
// division is always defined. Example: 512000 bytes over 1000 ms gives 512000 * 1000 / 1000 / 1024
// = 500.
float KbPerSecond(std::uint64_t bytes, std::uint32_t elapsed_ms) {
  return static_cast<float>(static_cast<double>(bytes) * 1000.0 / static_cast<double>(elapsed_ms ? elapsed_ms : 1) /
                            1024.0);
}

// Returns how much a running total grew and stores the new total as the baseline. A total that
// went down counts as zero growth instead of wrapping to a huge unsigned value. Example: last 100,
// now 350 gives 250; last 350, now 200 gives 0, and the baseline becomes 200.
std::uint64_t Grown(std::uint64_t now, std::uint64_t& last) {
  const std::uint64_t delta = now >= last ? now - last : 0;
  last = now;
  return delta;
}

}  // namespace

// One set of flags for every recorder not given its own, so recorders in the same process share
// the once-per-process limit.
ReportOnce& ProcessReportOnce() {
  static ReportOnce once;
  return once;
}

// once_ and cutoff_ are bound after options_ is moved in, because it is declared first. Defaults
// for the clocks and the host query are filled only where the caller left them empty, which lets
// tests script time and system figures.
StatRecorder::StatRecorder(StatRecorderOptions options)
    : options_(std::move(options)),
      once_(options_.once != nullptr ? *options_.once : ProcessReportOnce()),
      cutoff_(options_.cutoff != nullptr ? *options_.cutoff : ProcessReportCutoff()) {
  if (!options_.tick) options_.tick = [] { return platform::clock::TickCount(); };
  if (!options_.wall) options_.wall = [] { return platform::clock::UnixSeconds(); };
  if (!options_.host_info) options_.host_info = [] { return platform::sysinfo::Query(); };
}

StatRecorder::~StatRecorder() = default;

int StatRecorder::Init() {
  ZLOG(log::kInfo, kModule, "StatRecorder::Init");
  return kPhaseDone;
}

// Without an injected host, returns whatever WaitForAll reports until the four services are done,
// then fails if any of the three needed ones cannot be found. Run returns kPhaseNotYet until host_
// is set here.
int StatRecorder::Start() {
  if (options_.host == nullptr) {
    if (int r = framework::WaitForAll(
            *driver_, {kConfigServiceName, kNetworkServiceName, kFileSystemServiceName, kP2PClientServiceName});
        r != kPhaseDone) {
      return r;
    }
    auto* config = registry_->Find<ConfigService>(kConfigServiceName);
    auto* file_system = registry_->Find<IFileSystemService>(kFileSystemServiceName);
    auto* client = registry_->Find<P2PClient>(kP2PClientServiceName);
    if (config == nullptr || file_system == nullptr || client == nullptr) return kPhaseFailed;
    service_host_ = std::make_unique<ServiceStatHost>(*config, *file_system, *client);
    host_ = service_host_.get();
  } else {
    host_ = options_.host;
  }
  ZLOG(log::kInfo, kModule, "StatRecorder::Start");
  Begin();
  return kPhaseDone;
}

// The baselines make the first Measure count only bytes received after start. Setting
// last_progress_ to start_time_ gives the stall check its full kStallSeconds from the beginning.
void StatRecorder::Begin() {
  const StatTotals t = host_->Totals();
  begin_state_ = BeginStateOf(t.disk_complete, t.disk_total);
  start_time_ = options_.wall();
  last_progress_ = start_time_;
  last_http_bytes_ = t.http_bytes;
  last_matched_bytes_ = t.matched_bytes;
  // Taken now, while nothing waits: the reports at the end need them, and
  // a quit then must not wait for the query.
  HostFigures();
}

int StatRecorder::Run() {
  if (host_ == nullptr) return kPhaseNotYet;
  const std::uint32_t now = options_.tick();
  // The first pass measures at once with an assumed interval of kStatIntervalMs. Later passes use
  // the real elapsed ticks, so a late pass does not overstate the rate. Example: passes at ticks 0
  // and 1250 measure with 1000 and then 1250 ms.
  if (!has_tick_ || platform::clock::TicksSince(last_tick_, now) >= kStatIntervalMs) {
    const std::uint32_t elapsed = has_tick_ ? platform::clock::TicksSince(last_tick_, now) : kStatIntervalMs;
    has_tick_ = true;
    last_tick_ = now;
    Measure(elapsed);
    CheckStall();
    std::lock_guard<std::mutex> lock(mutex_);
    // One history sample per measurement: the combined HTTP and peer download rate and the upload
    // rate, stamped with wall time.
    history_.Add(options_.wall(), http_kbs_ + peer_kbs_, upload_kbs_);
  }
  // Speeds and reports keep their pace of once a second, but the updater
  // waits for completion before it installs: it is looked for on every pass
  // of the driver, so it follows the last block written at once.
  CheckCompletion();
  return kPhaseNotYet;
}

void StatRecorder::Measure(std::uint32_t elapsed_ms) {
  const StatTotals t = host_->Totals();
  const float http = KbPerSecond(Grown(t.http_bytes, last_http_bytes_), elapsed_ms);
  // The rate the player sees counts only bytes that matched their MD5: a
  // server sending wrong bytes must not look fast.
  const float verified = KbPerSecond(Grown(t.matched_bytes, last_matched_bytes_), elapsed_ms);
  // The host is queried before the lock, so readers on other threads wait only for the four
  // stores.
  std::lock_guard<std::mutex> lock(mutex_);
  http_kbs_ = http;
  // Peer rates come already measured in bytes/s and are only converted to KiB/s, unlike the HTTP
  // rate derived from byte growth.
  peer_kbs_ = static_cast<float>(t.peer_download_rate / 1024.0);
  upload_kbs_ = static_cast<float>(t.peer_upload_rate / 1024.0);
  verified_kbs_ = verified;
}

void StatRecorder::CheckStall() {
  // A completed download is not checked for a stall.
  if (host_->DownloadState() == kDownloadCompleted) return;
  const std::int64_t now = options_.wall();
  float download = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    download = http_kbs_ + peer_kbs_;
  }
  // Any positive download rate resets the stall clock.
  if (download > 0) last_progress_ = now;
  // The time test comes first, so the flag is set only once the stall is real. The flag is set
  // even when the report is then skipped because HTTP reporting is off or given up.
  if (now - last_progress_ < kStallSeconds || once_.stall.exchange(true)) return;
  ZLOG(log::kWarning, kModule, "StatRecorder no progress for %" PRId64 "s", static_cast<std::int64_t>(now - last_progress_));
  if (!host_->ReportEnabled() || ReportsGivenUp()) return;
  RefreshHostFigures();
  ReportBook book;
  // Host figures are refreshed first so the statistics section carries the current start time and
  // averages. The mask is the host's, passed through EffectiveMask with kStallReportAll.
  CollectSections(book, EffectiveMask(host_->ReportMask(), kStallReportAll), *host_);
  PostReport(book.Render(), kReportPostTimeoutMs);
}

void StatRecorder::CheckCompletion() {
  const StatTotals t = host_->Totals();
  // Fires only while the state is still kDownloading and the bytes on disk equal the total.
  if (t.disk_complete != t.disk_total || host_->DownloadState() != kDownloading) return;
  // The end is recorded before state 15 announces it.
  end_state_ = kRunFinish;
  end_time_ = options_.wall();
  host_->CompleteDownload();
  // ReportServer sees end_state_ as kRunFinish here, so ReportDownloadStat keeps this end_time_.
  ReportServer();
}

int StatRecorder::Stop() {
  ZLOG(log::kInfo, kModule, "StatRecorder::Stop");
  // A host_ still null means Start never bound a host. Parts already made at completion are
  // skipped through the once flags.
  if (host_ != nullptr) ReportServer();
  return kPhaseDone;
}

int StatRecorder::Release() {
  ZLOG(log::kInfo, kModule, "StatRecorder::Release");
  return kPhaseDone;
}

void StatRecorder::RefreshHostFigures() {
  // Only the service host shows the recorder's figures; an injected host gets none.
  if (service_host_ == nullptr) return;
  // Called outside mutex_ because AverageSpeeds takes it, and std::mutex cannot be locked twice by
  // one thread.
  const auto averages = AverageSpeeds();
  service_host_->SetRecorderFigures(start_time_, std::vector<float>(averages.begin(), averages.end()));
}

void StatRecorder::ReportServer() {
  ZLOG(log::kInfo, kModule, "StatRecorder::ReportServer begin");
  ReportDownloadStat();
  ZLOG(log::kInfo, kModule, "StatRecorder::ReportServer 1");
  // The tracker message, the query and the log summary go out even with HTTP reporting off. Only
  // the text report depends on ReportEnabled, the cutoff and its own flag, which is left unset
  // when reports were given up.
  if (host_->ReportEnabled() && !ReportsGivenUp() && !once_.server.exchange(true)) {
    RefreshHostFigures();
    ReportBook book;
    CollectSections(book, EffectiveMask(host_->ReportMask(), kServerReportAll), *host_);
    ZLOG(log::kInfo, kModule, "StatRecorder::ReportServer 2");
    PostReport(book.Render(), kReportPostTimeoutMs);
    ZLOG(log::kInfo, kModule, "StatRecorder::ReportServer 3");
  }
  ZLOG(log::kInfo, kModule, "StatRecorder::ReportServer end");
}

StatSnapshot StatRecorder::TakeSnapshot() {
  StatSnapshot s;
  host_->FillIdentity(s);
  const StatTotals t = host_->Totals();
  s.begin_state = begin_state_;
  s.end_state = end_state_;
  s.start_time = start_time_;
  s.end_time = end_time_;
  s.peer_bytes = t.peer_bytes;
  s.http_bytes = t.http_bytes;
  s.upload_bytes = t.upload_bytes;
  s.verified_fraction = t.verified_fraction;
  s.averages = AverageSpeeds();
  s.host = HostFigures();
  // These only log a missing disk caption, memory size or clock speed; the empty or zero value
  // stays in the snapshot.
  if (s.host.disk_caption.empty()) ZLOG(log::kWarning, kModule, "SystemInfoViewer Get Win32_DiskDrive Fail : %s", "no disk");
  if (s.host.memory_mib == 0) ZLOG(log::kWarning, kModule, "SystemInfoViewer Get Win32_PhysicalMemory Fail : %s", "no memory size");
  if (s.host.cpu_mhz == 0) ZLOG(log::kWarning, kModule, "SystemInfoViewer Get Win32_Processor Fail : %s", "no clock speed");
  std::lock_guard<std::mutex> lock(mutex_);
  s.upload_kbs = upload_kbs_;
  return s;
}

void StatRecorder::ReportDownloadStat() {
  // The flag is set before anything is sent, so a failed tracker send is not retried.
  if (once_.stat.exchange(true)) return;
  ZLOG(log::kInfo, kModule, "StatRecorder::ReportDownloadStat 1");
  // An end state still unset means neither completion nor SetEnd recorded one, and it is reported
  // as kRunFail. Only a finished run keeps the end time taken at completion; every other end is
  // stamped now.
  if (end_state_ == kRunUnset) end_state_ = kRunFail;
  if (end_state_ != kRunFinish) end_time_ = options_.wall();
  const StatSnapshot s = TakeSnapshot();
  ZLOG(log::kInfo, kModule, "StatRecorder::ReportDownloadStat 2");
  const bool sent = host_->SendToTracker(StatsMessage(s));
  ZLOG(log::kInfo, kModule, "StatRecorder::ReportDownloadStat 3 sent=%d", sent ? 1 : 0);
  ZLOG(log::kNotice, kModule, "%s", StatSummary(s).c_str());
  // Giving up skips only the query; the tracker message and the log summary are already out.
  if (ReportsGivenUp()) return;
  ZLOG(log::kInfo, kModule, "HttpGetReport start.");
  HttpRequester requester;
  ReportCutoff::Guard guard(&cutoff_, requester);
  RequestDescriptor request;
  request.url = StatQueryUrl(options_.endpoints.query_url, s);
  request.idleTimeout = kStatQueryIdleMs;
  request.totalTimeout = kStatQueryTotalMs;
  const std::int32_t rc = requester.Get(request);
  // The body is logged only when Get returns a non-negative code.
  if (rc >= 0) ZLOG(log::kInfo, kModule, "%s", requester.Body().c_str());
  ZLOG(log::kInfo, kModule, "HttpGetReport complete.");
}

ReportOrigin StatRecorder::Origin() {
  // Determined once: the address and DNS server do not change within a run.
  if (!origin_) {
    StatSnapshot s;
    host_->FillIdentity(s);
    origin_ = ReportOrigin{s.local_address, DottedIp(HostFigures().dns)};
  }
  return *origin_;
}

const platform::sysinfo::HostInfo& StatRecorder::HostFigures() {
  // Queried on first use only. Begin makes that happen at start, so later reports reuse the stored
  // figures.
  if (!host_figures_) host_figures_ = options_.host_info();
  return *host_figures_;
}

bool StatRecorder::ReportsGivenUp() {
  if (!cutoff_.given_up()) return false;
  // Keeps the log to one line however many reports are skipped.
  if (!given_up_logged_) {
    given_up_logged_ = true;
    ZLOG(log::kInfo, kModule, "StatRecorder: quitting, the reports still to make are given up");
  }
  return true;
}

bool StatRecorder::PostReport(const std::string& text, std::uint32_t timeout_ms) {
  // Checked here as well because SendReport reaches this without checking first.
  if (ReportsGivenUp()) return false;
  HttpReport report(options_.endpoints.report_url, Origin(), timeout_ms, &cutoff_);
  return report.Report(text, kReportKindDiagnostic, host_->TaskName());
}

void StatRecorder::SetEnd(std::int32_t reason, std::int64_t end_time) {
  end_state_ = reason;
  end_time_ = end_time;
}

float StatRecorder::UploadRate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return upload_kbs_;
}

float StatRecorder::DownloadRate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return verified_kbs_;
}

double StatRecorder::RecentAverageRate(std::uint32_t& samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  const double avg = history_.RecentAverage(kStatRecentSamples, n);
  // samples receives the count the history gives for the average, narrowed to 32 bits.
  samples = static_cast<std::uint32_t>(n);
  return avg;
}

std::array<float, tracker_msg::kStatsAverages> StatRecorder::AverageSpeeds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_.Averages();
}

void StatRecorder::AddReportSection(const std::string& label, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  collected_.Add(label, value);
}

void StatRecorder::CollectReportStep(int bit) {
  if (host_ == nullptr) return;
  // Refreshed before the lock is taken, for the same reason as in RefreshHostFigures.
  RefreshHostFigures();
  // Bit numbers 2 and 3 of the mask.
  const std::int32_t section = bit == 2 ? kReportConfiguration : bit == 3 ? kReportStatistics : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  CollectStep(collected_, section, *host_);
}

void StatRecorder::SendReport(int timeout_ms) {
  if (host_ == nullptr) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = collected_.Render();
  }
  // The text is rendered under the lock and posted outside it, so a slow post does not block
  // readers of rates and history. A non-positive timeout falls back to kReportPostTimeoutMs.
  PostReport(text, timeout_ms > 0 ? static_cast<std::uint32_t>(timeout_ms) : kReportPostTimeoutMs);
}

}  // namespace zelt
