// The P2P client's view of the file system service: the block source of the
// HTTP threads plus what its periodic step and the completion step need.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  // --- what the peer links need ---
  virtual bool FileComplete(std::uint32_t file_id) = 0;
  // Bit i (least significant first) set for every block i announced complete.
  virtual bool HaveBitmap(std::uint32_t file_id, std::vector<std::uint8_t>& out) = 0;
  // Bytes of Verified and Written blocks only.
  virtual bool Read(std::uint32_t file_id, char* buffer, std::uint32_t length, std::uint32_t offset) = 0;
  enum class PeerWrite {
    kUnknownFile,
    kTaken,
    kCorrupt,  // the bytes completed a block that failed its MD5, and all came with this write
  };
  virtual PeerWrite WriteFromPeer(std::uint32_t file_id, const char* data, std::uint32_t offset,
                                  std::uint32_t length) = 0;
  // Called with (file id, block index) of every block that becomes
  // available, from whichever thread completed it.
  virtual void SetCompletionListener(std::function<void(std::uint32_t, std::uint32_t)> listener) = 0;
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
