// The P2P client's view of the file system service: the block source of the
// HTTP threads plus what its periodic step and the completion step need.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "downloader/framework/interface.h"
#include "downloader/net/basicnet.h"
#include "downloader/net/http_block_source.h"

namespace zelt {

class IDownloadStore : public IHttpBlockSource {
 public:
  // Bytes of every block that arrived and matched its MD5 (from any source).
  virtual std::uint64_t VerifiedBytes() = 0;
  // Bytes handed to the write thread and not yet on disk.
  virtual std::uint64_t PendingWriteBytes() = 0;
  // Called with the level of every priority segment registered from now on.
  virtual void SetPriorityListener(std::function<void(std::uint32_t level)> listener) = 0;
  // Deletes the seed, previous seed, torrent and resume files and the
  // information folder.
  virtual void DeleteDownloadInfo() = 0;
  // For the tracker: the share of all bytes verified (0..1) and the digest
  // of the torrent document, which names the swarm.
  virtual double VerifiedFraction() { return IsComplete() ? 1.0 : 0.0; }
  virtual std::array<std::uint8_t, 16> TorrentDigest() { return {}; }
};

// The links to the other services that the P2P client and the statistics
// recorder need; made from the registered services once they have started.
struct CoreLinks {
  std::unique_ptr<IDownloadStore> store;
  // The HTTP bandwidth control of the network service (may sleep).
  std::function<void(std::uint32_t bytes)> http_speed_control;
  // The advertised local address.
  std::string local_address;
  // The poller of the network service, for the tracker's and peers' sockets.
  basicnet::NetPoller* poller = nullptr;
};

class FileSystem;
// The file system seen through the store's view.
std::unique_ptr<IDownloadStore> MakeFileSystemStore(FileSystem& fs);

// Nullptr store when the file system service is missing.
CoreLinks MakeCoreLinks(framework::IInterfaceMgr& registry);

}  // namespace zelt
