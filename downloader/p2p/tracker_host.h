// The tracker client's view of the core: the configuration's tracker list,
// ports and report interval, the file system's progress and torrent digest,
// the message counter, and the inbox where named peers wait.
#pragma once

#include <cstdint>
#include <functional>

#include "downloader/p2p/download_store.h"
#include "downloader/p2p/peer_inbox.h"
#include "downloader/p2p/tracker.h"

namespace zelt {

class ConfigService;

// The address the core's tracker socket and peer listener bind: -LocalIp when
// it was given, otherwise every local address.
std::uint32_t LocalBindIp(const ConfigService& config);

class CoreTrackerHost : public ITrackerHost {
 public:
  // own_tcp_ip: the advertised local address as a number.
  CoreTrackerHost(ConfigService& config, IDownloadStore& store, PeerInbox& inbox, std::uint32_t own_tcp_ip,
                  std::function<std::uint32_t()> next_seq);

  TrackerList Trackers() override;
  std::uint16_t TcpListenPort() override;
  std::uint32_t OwnTcpIp() override { return own_tcp_ip_; }
  std::uint16_t OwnTcpPort() override;
  tracker_msg::Digest TorrentDigest() override { return store_.TorrentDigest(); }
  std::uint32_t ReportIntervalPercent() override;
  bool AllVerified() override { return store_.IsComplete(); }
  double VerifiedFraction() override { return store_.VerifiedFraction(); }
  std::uint32_t NextSeq() override { return next_seq_(); }
  void SetUdpPort(std::uint16_t port) override;
  void SetMainServer(const std::string& ip, std::uint16_t port) override;
  void AddPeer(const tracker_msg::PeerRecord& record, bool holepunch) override { inbox_.Add(record, holepunch); }
  // -LocalIp when given.
  std::uint32_t BindIp() override;

 private:
  ConfigService& config_;
  IDownloadStore& store_;
  PeerInbox& inbox_;
  std::uint32_t own_tcp_ip_;
  std::function<std::uint32_t()> next_seq_;
};

}  // namespace zelt
