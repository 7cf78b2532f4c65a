// The P2P client service: owns the CDN server table and the HTTP range
// downloader. Its start adds the CDN servers and starts the HTTP threads
// (unless every file is already complete) and sets the download state to
// DOWNLOADING; each driver turn it pauses the downloads while the write
// thread holds too much unwritten data, notices the end of the download and
// follows changes of the CDN list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "downloader/framework/service_lookup.h"
#include "downloader/net/http_downloader.h"
#include "downloader/net/http_server_manager.h"
#include "downloader/p2p/download_store.h"
#include "downloader/p2p/peer_inbox.h"
#include "downloader/p2p/tracker.h"
#include "downloader/p2p/tracker_host.h"
#include "downloader/p2p/progress_watch.h"
#include "downloader/p2p/stats_message.h"
#include "downloader/p2p/user_manager.h"
#include "downloader/services/service_interfaces.h"

namespace zelt {

class ConfigService;

class P2PClient : public IP2PClientService {
 public:
  static constexpr const char* kModule = "P2PClient";

  P2PClient() = default;
  ~P2PClient() override;

  int Init() override;
  int Start() override;
  int Run() override;
  int Stop() override;
  int Release() override;

  std::int32_t UserId() override { return user_id_; }
  std::int32_t PeerCount() override;
  std::uint64_t HttpDownloadBytes() override;
  std::uint64_t PeerDownloadBytes() override { return peer_bytes_; }
  std::int32_t ConnectNum() override { return connect_num_; }
  std::int32_t DownloadUserNum() override { return download_users_; }
  std::int32_t UploadUserNum() override { return upload_users_; }
  std::uint32_t PeerUploadRate() override { return peer_upload_rate_; }
  void SetUploadBandLimit(std::uint32_t bytes_per_second) override;
  void SetMaxDownloadConnNum(std::int32_t count) override;
  void SetHttpDownloadThreadNum(std::int32_t count) override;

  // For the statistics recorder.
  HttpServerManager& servers() { return servers_; }
  std::size_t ActiveHttpThreads();
  IDownloadStore* store() { return links_.store.get(); }
  // Bytes per second the peers sent us (the download limiter's measure).
  std::uint32_t PeerDownloadRate() { return peer_download_rate_; }
  std::uint64_t PeerUploadBytes() { return peer_upload_bytes_; }
  const std::string& LocalAddress() const { return links_.local_address; }
  // Sends message 110 to the current tracker at once, with this client's
  // seq, uid and token; false when not logged in.
  bool SendDownloadStats(tracker_msg::DownloadStats stats);

 private:
  void AddCdnServers();
  void StartTracker();
  void StopTracker();
  void StartPeers();
  void StopPeers();
  // The tracker's peers go to the user manager; the counts for "stat" follow.
  void PeerTurn(bool still_downloading);
  void PublishPeerCounts();

  // The user manager's view of the client: tracker login, configuration.
  class PeerHost : public IUserManagerHost {
   public:
    explicit PeerHost(P2PClient& client) : client_(client) {}
    std::int32_t OwnUid() override;
    std::uint32_t OwnToken() override;
    std::uint32_t NextSeq() override { return client_.message_seq_++; }
    void RequestPeerInfo() override;
    bool SendHolepunchRequest(const tracker_msg::PeerRecord& target) override;
    std::uint32_t DownloadLimit() override;
    std::uint32_t UploadLimit() override;

   private:
    P2PClient& client_;
  };
  // No verified byte for the no-progress period: stop and say so.
  void CheckProgress();

  framework::ServiceRef<ConfigService> config_;
  CoreLinks links_;
  HttpServerManager servers_;
  // Outlives the HTTP threads and the user manager, which both ask it.
  std::unique_ptr<BlockScheduler> scheduler_;
  std::unique_ptr<HttpDownloader> http_;
  std::atomic<std::uint64_t> http_bytes_final_{0};
  std::atomic<bool> http_running_{false};
  bool finish_handled_ = false;
  std::atomic<std::int32_t> user_id_{-1};

  // The tracker client and the peers it named, waiting for the user manager.
  // Touched only under the poller's lock.
  PeerInbox peer_inbox_;
  std::unique_ptr<CoreTrackerHost> tracker_host_;
  std::unique_ptr<Tracker> tracker_;
  std::uint32_t message_seq_ = 0;  // shared by tracker and peer messages
  ProgressWatch progress_{std::uint64_t{kNoProgressSeconds} * 1000};
  std::uint32_t upload_limit_ = 0;
  std::int32_t max_download_conn_ = 0;

  // The peer links; made before the HTTP threads (their cancel hook reaches
  // it) and destroyed after them.
  PeerHost peer_host_{*this};
  std::unique_ptr<UserManager> users_;
  bool writes_allowed_ = true;  // the write queue is under its limit (this turn)
  std::uint32_t own_tcp_ip_ = 0;
  std::atomic<std::uint64_t> peer_bytes_{0};
  std::atomic<std::int32_t> connect_num_{0}, download_users_{0}, upload_users_{0};
  std::atomic<std::uint32_t> peer_upload_rate_{0};
  std::atomic<std::uint32_t> peer_download_rate_{0};
  std::atomic<std::uint64_t> peer_upload_bytes_{0};
};

}  // namespace zelt
