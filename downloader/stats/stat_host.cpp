#include "downloader/stats/stat_host.h"

#include <cstdio>

#include "downloader/p2p/p2p_client.h"
#include "downloader/services/config_service.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace zelt {
namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& s : items) text += s + " ";
  return text;
}

}  // namespace

ServiceStatHost::ServiceStatHost(ConfigService& config, IFileSystemService& file_system, P2PClient& client)
    : config_(config), file_system_(file_system), client_(client) {}

StatTotals ServiceStatHost::Totals() {
  StatTotals t;
  t.http_bytes = client_.HttpDownloadBytes();
  t.peer_bytes = client_.PeerDownloadBytes();
  t.upload_bytes = client_.PeerUploadBytes();
  t.peer_download_rate = client_.PeerDownloadRate();
  t.peer_upload_rate = client_.PeerUploadRate();
  const IFileSystemService::ByteCounters c = file_system_.Counters();
  t.matched_bytes = c.matched;
  t.disk_complete = c.complete;
  t.disk_total = c.total;
  if (client_.store() != nullptr) t.verified_fraction = client_.store()->VerifiedFraction();
  return t;
}

std::int32_t ServiceStatHost::DownloadState() { return config_.State(); }

void ServiceStatHost::CompleteDownload() {
  if (config_.Flag(ConfigInt::kDeleteDownloadInfo) && client_.store() != nullptr) client_.store()->DeleteDownloadInfo();
  config_.SetState(kDownloadCompleted);
}

bool ServiceStatHost::ReportEnabled() { return config_.Flag(ConfigInt::kReportEnable); }

std::int32_t ServiceStatHost::ReportMask() { return config_.Get(ConfigInt::kReportMask); }

std::string ServiceStatHost::TaskName() { return config_.params().task_name; }

void ServiceStatHost::FillIdentity(StatSnapshot& s) {
  s.task_name = config_.params().task_name;
  s.version = static_cast<std::uint32_t>(config_.version());
  s.uid = client_.UserId();
  s.local_address = client_.LocalAddress();
  s.http_threads = config_.Get(ConfigInt::kHttpDownloadThreadNum);
  s.cdn.clear();
  // Hosts given by name are not addresses the message can carry.
  for (const std::string& host : client_.servers().MostUsedHosts(tracker_msg::kStatsCdnSlots)) {
    if (auto ip = platform::net::ParseIpv4(host)) s.cdn.push_back(*ip);
  }
}

bool ServiceStatHost::SendToTracker(const tracker_msg::DownloadStats& m) { return client_.SendDownloadStats(m); }

std::string ServiceStatHost::BlockStates() { return file_system_.BlockStatusText(); }

std::vector<std::int32_t> ServiceStatHost::StateHistory() { return config_.StateHistory(); }

ReportEntries ServiceStatHost::ConfigurationEntries() {
  auto n = [this](ConfigInt f) { return std::to_string(config_.Get(f)); };
  std::vector<std::string> tracker_ips, tracker_ports, cdn;
  for (const TrackerAddress& t : config_.tracker_list()) {
    tracker_ips.push_back(t.ip);
    tracker_ports.push_back(std::to_string(t.port));
  }
  for (const CdnEntry& e : config_.cdn_list()) cdn.push_back(e.url + "<" + std::to_string(e.factor) + ">");
  const Parameters& p = config_.params();
  return {
      {"下载器版本", std::to_string(config_.version())},
      {"当前登录的TrackerIP", config_.main_server_ip()},
      {"当前登录的TrackerPort", std::to_string(config_.main_server_port())},
      {"TCP监听端口", std::to_string(config_.tcp_listen_port())},
      {"UDP端口", std::to_string(config_.udp_port())},
      {"最大上传连接数", n(ConfigInt::kMaxUploadConnNum)},
      {"最大下载连接数", n(ConfigInt::kMaxDownloadConnNum)},
      {"最大网络连接数", n(ConfigInt::kMaxNetworkConnNum)},
      {"Peer并发连接数", n(ConfigInt::kEruptConnectNum)},
      {"登录请求最长等待时间", n(ConfigInt::kMaxWaitTime)},
      {"Tracker登录的最大重试次数", n(ConfigInt::kMaxTryTime)},
      {"请求Peer的时间间隔(s)", n(ConfigInt::kGetPeerListIntervalSecond)},
      {"Tracker报告百分比间隔", n(ConfigInt::kStateReportIntervalPercent)},
      {"下载配置信息的时间间隔(s)", n(ConfigInt::kUpdateConfigIntervalSecond)},
      {"清理超时Peer的时间间隔(s)", n(ConfigInt::kCleanupPeerIntervalSecond)},
      {"上传线程数量", n(ConfigInt::kUploadThreadNum)},
      {"最大等待任务上传数", n(ConfigInt::kMaxWaitTask)},
      {"HTTP下载线程数", n(ConfigInt::kHttpDownloadThreadNum)},
      {"上传速度限制(byte/s)", n(ConfigInt::kUploadBandLimitSecond)},
      {"下载速度限制(byte/s)", n(ConfigInt::kDownloadBandLimitSecond)},
      {"服务器上Torrent相对路径", p.torrent_path},
      {"当前下载状态", std::to_string(config_.State())},
      {"UPnP启用", n(ConfigInt::kUsingUPnP)},
      {"UPnP描述", p.upnp_text},
      {"服务器配置文件路径", config_.server_config_address()},
      {"从服务器读取配置", p.only_local_config ? "0" : "1"},
      {"读取配置时间间隔(s)", n(ConfigInt::kUpdateConfigIntervalSecond)},
      {"TrackerIP列表", Joined(tracker_ips)},
      {"TrackerPort列表", Joined(tracker_ports)},
      {"CDN列表", Joined(cdn)},
      {"HTTP列表", Joined(config_.http_list())},
  };
}

void ServiceStatHost::SetRecorderFigures(std::int64_t start_time, std::vector<float> averages) {
  start_time_ = start_time;
  averages_ = std::move(averages);
}

ReportEntries ServiceStatHost::StatisticsEntries() {
  std::uint32_t requests = 0;
  for (const CdnServer& s : client_.servers().Snapshot()) requests += s.requestCount;
  const platform::clock::LocalTime t = platform::clock::Now();
  char now[32];
  std::snprintf(now, sizeof now, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string speeds;
  for (float v : averages_) {
    char item[512];  // room for any float
    std::snprintf(item, sizeof item, "%.2f ", static_cast<double>(v));
    speeds += item;
  }
  const std::int64_t since = platform::clock::UnixSeconds() - start_time_;
  return {
      {"用户ID", std::to_string(client_.UserId())},
      {"P2P下载量(bytes)", std::to_string(client_.PeerDownloadBytes())},
      {"P2P总流量(bytes)", std::to_string(client_.PeerDownloadBytes() + client_.PeerUploadBytes())},
      {"HTTP下载量(bytes)", std::to_string(client_.HttpDownloadBytes())},
      {"HTTP总流量(bytes)", std::to_string(client_.HttpDownloadBytes())},
      {"CDN请求次数", std::to_string(requests)},
      {"当前系统时间", now},
      {"从开启下载器经过的时间(s)", std::to_string(since > 0 ? since : 0)},
      {"当前活动HTTP线程数", std::to_string(client_.ActiveHttpThreads())},
      {"向我请求的Peer数", std::to_string(client_.UploadUserNum())},
      {"正在下载Peer数", std::to_string(client_.DownloadUserNum())},
      {"Peer总数", std::to_string(client_.ConnectNum())},
      {"上传任务数量", std::to_string(client_.UploadUserNum())},
      {"最后200s, 每间隔20s的速度记录", speeds},
  };
}

}  // namespace zelt
