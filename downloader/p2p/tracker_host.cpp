/*
 * Adapts the core's configuration service, download store and peer inbox to the tracker client's
 * host interface. Most calls read or write one configuration value or forward to the store. Named
 * peers go straight into the inbox, and the message counter comes from the function passed in at
 * construction.
 */
#include "downloader/p2p/tracker_host.h"

#include "downloader/services/config_service.h"
#include "platform/net.h"

namespace zelt {

// An empty local_ip and one that does not parse as IPv4 both give the any-address, so a bad
// setting binds every local address rather than failing.
std::uint32_t LocalBindIp(const ConfigService& config) {
  const std::string& pinned = config.params().local_ip;
  if (pinned.empty()) return platform::net::kAnyIpv4;
  return platform::net::ParseIpv4(pinned).value_or(platform::net::kAnyIpv4);
}

CoreTrackerHost::CoreTrackerHost(ConfigService& config, IDownloadStore& store, PeerInbox& inbox,
                                 std::uint32_t own_tcp_ip, std::function<std::uint32_t()> next_seq)
    : config_(config), store_(store), inbox_(inbox), own_tcp_ip_(own_tcp_ip), next_seq_(std::move(next_seq)) {}

TrackerList CoreTrackerHost::Trackers() {
  TrackerList list;
  for (const TrackerAddress& t : config_.tracker_list()) {
    list.ips.push_back(t.ip);
    list.ports.push_back(t.port);
  }
  return list;
}

std::uint16_t CoreTrackerHost::TcpListenPort() { return config_.tcp_listen_port(); }

// The peer listener binds the configured port; until it exists that is the
// port we announce.
std::uint16_t CoreTrackerHost::OwnTcpPort() { return config_.tcp_listen_port(); }

// A zero or negative setting gives 0; any positive value is passed through unchanged.
std::uint32_t CoreTrackerHost::ReportIntervalPercent() {
  const std::int32_t v = config_.Get(ConfigInt::kStateReportIntervalPercent);
  return v > 0 ? static_cast<std::uint32_t>(v) : 0;
}

void CoreTrackerHost::SetUdpPort(std::uint16_t port) { config_.set_udp_port(port); }

std::uint32_t CoreTrackerHost::BindIp() { return LocalBindIp(config_); }

void CoreTrackerHost::SetMainServer(const std::string& ip, std::uint16_t port) { config_.set_main_server(ip, port); }

}  // namespace zelt
