/*
 * The P2P client's lifecycle. Start waits for the configuration, network and file system services,
 * builds the core links and one BlockScheduler shared by the HTTP downloader and the user manager,
 * then starts the HTTP threads (unless every file is complete), the peer links and the tracker.
 * Each Run turn gates both sources on the write queue, handles completion once, watches for a
 * stall, follows CDN list changes and ticks the tracker and peers. Stop, Release and the
 * destructor stop HTTP first, then the peers, then the tracker. Everything touching users_ or
 * tracker_ holds the poller's recursive mutex.
 */
#include "downloader/p2p/p2p_client.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "downloader/framework/log.h"
#include "downloader/framework/service_lookup.h"
#include "downloader/services/config_service.h"
#include "downloader/services/shell_info.h"
#include "platform/net.h"
#include "platform/clock.h"
#include "shared/protocol/protocol.h"

namespace zelt {
namespace {

using framework::kPhaseDone;
using framework::kPhaseFailed;
using framework::kPhaseNotYet;

constexpr const char* kModule = P2PClient::kModule;

// Mixes a random_device draw with the tick count; Start logs the result.
std::uint32_t SchedulerSeed() {
  return std::random_device{}() ^ platform::clock::TickCount();
}

}  // namespace

// Same order as Stop: HTTP threads first, then peers, then tracker; each step does nothing when
// already done.
P2PClient::~P2PClient() {
  if (http_) http_->Stop();
  StopPeers();
  StopTracker();
}

int P2PClient::Init() {
  // -1 is what UserId reports until a tracker login succeeds.
  user_id_ = -1;
  ZLOG(log::kInfo, kModule, "P2PClient::Init");
  return kPhaseDone;
}

int P2PClient::Start() {
  if (int r = framework::WaitForAll(*driver_, {kConfigServiceName, kNetworkServiceName, kFileSystemServiceName});
      r != kPhaseDone) {
    return r;
  }
  ZLOG(log::kNotice, kModule, "P2PClient::Start");
  if (int r = framework::ServiceLookup(registry_, kModule).Require(config_, kConfigServiceName).Result();
      r != kPhaseDone) {
    return r;
  }
  // In this mode nothing is built, so Run stays at its first guard and returns not-yet on every
  // turn.
  if (config_->params().generate_download_info) {
    Info("仅生成续传信息");
    return kPhaseDone;
  }
  links_ = MakeCoreLinks(*registry_);
  if (!links_.store) {
    ZLOG(log::kError, kModule, "P2PClient::Start no file system");
    return kPhaseFailed;
  }
  // One scheduler for the HTTP threads and the peer links; its seed is
  // logged so that a run's choices can be replayed.
  const std::uint32_t seed = SchedulerSeed();
  ZLOG(log::kInfo, kModule, "BlockScheduler seed=%u", seed);
  // Built before the downloader and the user manager, which both receive a reference to it.
  scheduler_ = std::make_unique<BlockScheduler>(*links_.store, seed);
  HttpDownloader::Hooks hooks;
  hooks.speed_control = links_.http_speed_control;
  http_ = std::make_unique<HttpDownloader>(*links_.store, servers_, *scheduler_, std::move(hooks));
  // Priority segments only trigger an allocation while HTTP is running; after completion or a
  // stall they are ignored.
  links_.store->SetPriorityListener([this](std::uint32_t level) {
    if (http_running_) http_->TryPriorityAlloc(level);
  });

  // The change flag is taken and ignored here, because the whole list is added just below.
  config_->TakeCdnListChanged();
  AddCdnServers();
  if (!links_.store->IsComplete()) {
    Info("开启Http下载");
    ZLOG(log::kNotice, kModule, "开启Http下载");
    http_running_ = true;
    // Seconds from the environment become milliseconds in 64 bits: 600 s gives 600000 ms.
    progress_ = ProgressWatch(std::uint64_t{NoProgressSecondsFromEnvironment()} * 1000);
    http_->Start(config_->Get(ConfigInt::kHttpDownloadThreadNum));
  } else {
    Info("启动时所有文件均已完成");
    // Marking the finish as handled makes Run skip its finish step and CheckProgress return at
    // once.
    finish_handled_ = true;
  }
  ZLOG(log::kNotice, kModule, "本地 ip=%s", links_.local_address.c_str());
  // Peers and tracker start even when everything is complete, so the links can serve others.
  StartPeers();
  StartTracker();
  config_->SetState(kDownloading);
  ZLOG(log::kNotice, kModule, "开始下载所需文件");
  return kPhaseDone;
}

void P2PClient::StartPeers() {
  // Returns without effect when there is no poller or the user manager already exists.
  if (links_.poller == nullptr || users_) return;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  // An unparseable local address becomes 0.
  own_tcp_ip_ = platform::net::ParseIpv4(links_.local_address).value_or(0);
  Info("开启P2P下载");
  ZLOG(log::kNotice, kModule, "开启P2P下载");
  users_ = std::make_unique<UserManager>(*links_.poller, *links_.store, peer_host_, *scheduler_);
  users_->SetUploadSpeed(peer_host_.UploadLimit());
  const std::int32_t limit = config_->Get(ConfigInt::kMaxDownloadConnNum);
  // A non-positive connection limit is passed as 0, and a negative per-address limit is clamped to
  // 0.
  users_->SetLinkAmountLimit(limit > 0 ? static_cast<std::uint32_t>(limit) : 0);
  users_->SetIpLinkLimit(static_cast<std::uint32_t>(std::max(config_->params().max_ip_conn_num, 0)));
  users_->SetOwnAddress(own_tcp_ip_);
  // The port stays 0 until the listener reports the port it actually bound.
  config_->set_tcp_listen_port(0);
  const std::uint16_t port = users_->ListenPeer(LocalBindIp(*config_));
  // The tracker announces this port in Login.
  config_->set_tcp_listen_port(port);
  // The completion listener is installed only once the user manager is listening.
  links_.store->SetCompletionListener(users_->CompletionListener());
}

// Every link dropped, the listener closed; after the HTTP threads stopped.
void P2PClient::StopPeers() {
  // Counts are published one last time before the reset, so the getters keep the final values.
  if (!users_) return;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  ZLOG(log::kNotice, kModule, "停止P2P下载");
  users_->Stop();
  PublishPeerCounts();
  users_.reset();
}

// Copies the counters into atomics, so the getters can read them without the poller's lock.
void P2PClient::PublishPeerCounts() {
  if (!users_) return;
  const PeerCounts c = users_->Counts();
  connect_num_ = c.connections;
  download_users_ = c.download_users;
  upload_users_ = c.upload_users;
  peer_bytes_ = users_->downloaded_bytes();
  peer_upload_rate_ = users_->UploadRate();
  peer_download_rate_ = users_->DownloadRate();
  peer_upload_bytes_ = users_->uploaded_bytes();
}

bool P2PClient::SendDownloadStats(tracker_msg::DownloadStats stats) {
  if (links_.poller == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  Tracker* t = tracker_.get();
  // Requires a logged-in tracker; the stats arrive by value so their header can be filled in with
  // the next shared sequence number.
  if (t == nullptr || !t->logged_in()) return false;
  stats.header = tracker_msg::MakeHeader(tracker_msg::kDownloadStats, message_seq_++, t->uid(), t->token());
  return t->SendToTracker(tracker_msg::EncodeDownloadStats(stats), true);
}

void P2PClient::PeerTurn(bool still_downloading) {
  if (!users_) return;
  while (auto p = peer_inbox_.Take()) users_->AddPeerInfo(p->record, p->holepunch);
  users_->SetDownloadingAllowed(writes_allowed_);
  users_->Tick(still_downloading);
  PublishPeerCounts();
}

// Without a tracker the uid is -1 and the token 0.
std::int32_t P2PClient::PeerHost::OwnUid() { return client_.tracker_ ? client_.tracker_->uid() : -1; }

std::uint32_t P2PClient::PeerHost::OwnToken() { return client_.tracker_ ? client_.tracker_->token() : 0; }

void P2PClient::PeerHost::RequestPeerInfo() {
  if (client_.tracker_) client_.tracker_->RequestPeerInfo();
}

bool P2PClient::PeerHost::SendHolepunchRequest(const tracker_msg::PeerRecord& target) {
  Tracker* t = client_.tracker_.get();
  if (t == nullptr || !t->logged_in()) return false;
  tracker_msg::HolepunchRequest m;
  m.header = tracker_msg::MakeHeader(tracker_msg::kHolepunchRequest, NextSeq(), t->uid(), t->token());
  m.target = target;
  m.sender.uid = t->uid();
  // Our own parsed address serves as both the UDP and TCP address; the TCP port is 0 when no user
  // manager exists.
  m.sender.udp_ip = client_.own_tcp_ip_;
  m.sender.udp_port = t->udp_port();
  m.sender.tcp_ip = client_.own_tcp_ip_;
  m.sender.tcp_port = client_.users_ ? client_.users_->listen_port() : 0;
  return t->SendToTracker(tracker_msg::EncodeHolepunchRequest(m), false);
}

std::uint32_t P2PClient::PeerHost::DownloadLimit() {
  // A non-positive configuration value means no limit.
  const std::int32_t v = client_.config_->Get(ConfigInt::kDownloadBandLimitSecond);
  return v > 0 ? static_cast<std::uint32_t>(v) : BandwidthLimiter::kUnlimited;
}

std::uint32_t P2PClient::PeerHost::UploadLimit() {
  const std::int32_t v = client_.config_->Get(ConfigInt::kUploadBandLimitSecond);
  return v > 0 ? static_cast<std::uint32_t>(v) : BandwidthLimiter::kUnlimited;
}

void P2PClient::StartTracker() {
  if (links_.poller == nullptr || tracker_) return;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  const std::uint32_t own_ip = platform::net::ParseIpv4(links_.local_address).value_or(0);
  // The sequence lambda and PeerHost::NextSeq draw from the same counter, so tracker and peer
  // messages never reuse a number.
  tracker_host_ = std::make_unique<CoreTrackerHost>(*config_, *links_.store, peer_inbox_, own_ip,
                                                    [this] { return message_seq_++; });
  tracker_ = std::make_unique<Tracker>(*links_.poller, *tracker_host_);
  ZLOG(log::kNotice, kModule, "登录tracker");
  tracker_->Login();
}

// Logs out and closes the socket; nothing of the tracker outlives this.
void P2PClient::StopTracker() {
  if (!tracker_) return;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  ZLOG(log::kNotice, kModule, "断开与tracker连接");
  tracker_->Logout();
  tracker_.reset();
  tracker_host_.reset();
}

std::int32_t P2PClient::PeerCount() { return connect_num_; }

void P2PClient::AddCdnServers() {
  std::vector<CdnEntry> list = config_->cdn_list();
  // Entries without a CDN list get factor 0; refused servers are logged and skipped.
  if (list.empty()) {
    // A task without CDN entries is served by the servers that carry its
    // description: they hold the same tree.
    for (const std::string& url : config_->http_list()) list.push_back({url, 0});
  }
  for (const CdnEntry& e : list) {
    ZLOG(log::kNotice, kModule, "添加cdn url=%s factor=%d", e.url.c_str(), e.factor);
    if (!servers_.AddServer(e.url, e.factor)) {
      ZLOG(log::kWarning, kModule, "cdn refused url=%s", e.url.c_str());
    }
  }
}

int P2PClient::Run() {
  // Not-yet until Start has built the store and downloader; afterwards Run also returns not-yet,
  // so the driver keeps calling it.
  if (!config_.bound() || !links_.store || !http_) return kPhaseNotYet;
  // One look at the write queue per turn, for both kinds of source.
  writes_allowed_ = links_.store->PendingWriteBytes() < kPendingWriteLimit;
  http_->SetDownloadingAllowed(writes_allowed_);
  // Runs once: HTTP stops, while the peer links stay up with nothing wanted.
  if (!finish_handled_ && links_.store->IsComplete()) {
    finish_handled_ = true;
    Info("P2PClient::OnDownloadFinish");
    http_running_ = false;
    http_->Stop();
    // The links stay open and keep serving; nothing more is wanted.
    if (users_) users_->ClearWanted();
  }
  CheckProgress();
  // A changed CDN list replaces the whole server table, not just the new entries.
  if (config_->TakeCdnListChanged()) {
    servers_.Clear();
    AddCdnServers();
  }
  if (tracker_) {
    std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
    tracker_->Tick();
    PeerTurn(!links_.store->IsComplete());
    // The uid is copied only once logged in, so UserId keeps its earlier value otherwise.
    if (tracker_->logged_in()) user_id_ = tracker_->uid();
  }
  return kPhaseNotYet;
}

void P2PClient::CheckProgress() {
  // Fires at most once, since it clears http_running_ and later calls return at this guard.
  if (!http_running_ || finish_handled_) return;
  if (!progress_.Stalled(platform::clock::SteadyMs(), links_.store->VerifiedBytes())) return;
  ZLOG(log::kError, kModule, "no verified data from any source for %u s: download given up",
       NoProgressSecondsFromEnvironment());
  http_running_ = false;
  http_->Stop();
  InteractiveValue(kestra::protocol::kKeyError, "%s", kestra::protocol::kErrNoProgress);
}

int P2PClient::Stop() {
  ZLOG(log::kNotice, kModule, "停止下载");
  ZLOG(log::kNotice, kModule, "停止HTTP下载");
  http_running_ = false;
  if (http_) http_->Stop();
  if (links_.poller != nullptr) {
    // Our connects still half open go first.
    std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
    // A null filter resets every connect of ours still in progress before the links are dropped.
    links_.poller->ResetConnecting(nullptr);
  }
  StopPeers();
  StopTracker();
  return kPhaseDone;
}

int P2PClient::Release() {
  ZLOG(log::kInfo, kModule, "P2PClient::Release");
  if (http_) {
    http_->Stop();
    // The final HTTP byte count is kept in http_bytes_final_, which HttpDownloadBytes reports when
    // there is no downloader.
    http_bytes_final_ = http_->HttpBytes();
  }
  servers_.Clear();
  StopPeers();
  StopTracker();
  return kPhaseDone;
}

std::uint64_t P2PClient::HttpDownloadBytes() {
  return http_ ? http_->HttpBytes() : http_bytes_final_.load();
}

std::size_t P2PClient::ActiveHttpThreads() { return http_ ? http_->ActiveThreads() : 0; }

void P2PClient::SetUploadBandLimit(std::uint32_t bytes_per_second) {
  // The value is stored even before peers exist; it reaches the user manager only while one is
  // running.
  upload_limit_ = bytes_per_second;
  if (links_.poller == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  if (users_) users_->SetUploadSpeed(bytes_per_second);
}

void P2PClient::SetMaxDownloadConnNum(std::int32_t count) {
  max_download_conn_ = count;
  if (links_.poller == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(links_.poller->mutex());
  if (users_) users_->SetLinkAmountLimit(count > 0 ? static_cast<std::uint32_t>(count) : 0);
}

void P2PClient::SetHttpDownloadThreadNum(std::int32_t count) {
  // Ignored while HTTP is not running, after completion or a stall included.
  if (http_ && http_running_) http_->SetThreadCount(count);
}

}  // namespace zelt
