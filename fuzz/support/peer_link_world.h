// What the user manager's fuzz target and its seeds share: a task of one
// file whose even blocks are here, the user manager over it listening on
// loopback, and the turn of its poller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "downloader/net/basicnet.h"
#include "downloader/p2p/download_store.h"
#include "downloader/p2p/user_manager.h"
#include "downloader/storage/file_block.h"
#include "downloader/storage/file_system.h"
#include "fuzz/support/scratch_dir.h"

namespace zelt::fuzz {

inline constexpr std::uint32_t kWorldBlock = 256;
inline constexpr std::uint32_t kWorldBlocks = 8;

// Block i of the file: bytes that differ from block to block.
inline std::string WorldBlock(std::uint32_t i) {
  std::string b(kWorldBlock, '\0');
  for (std::uint32_t k = 0; k < kWorldBlock; ++k) b[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
  return b;
}

class PeerLinkWorld : public IUserManagerHost {
 public:
  PeerLinkWorld() {
    fs_.Configure(kestra::fuzz::ScratchDir() + "/", 1);
    FileEntry e;
    e.id = 1;
    e.name = "peer.bin";
    std::string all;
    for (std::uint32_t i = 0; i < kWorldBlocks; ++i) {
      const std::string b = WorldBlock(i);
      PartEntry p;
      p.id = i;
      p.start = i * kWorldBlock;
      p.length = kWorldBlock;
      p.md5 = Md5Of(b.data(), b.size());
      e.parts.push_back(p);
      all += b;
    }
    e.size = static_cast<std::uint32_t>(all.size());
    e.md5 = Md5Of(all.data(), all.size());
    if (!fs_.AddMultipleFiles({e})) return;
    for (std::uint32_t i = 0; i < kWorldBlocks; i += 2) fs_.Write(1, all.data() + i * kWorldBlock, i * kWorldBlock, kWorldBlock);
    store_ = MakeFileSystemStore(fs_);
    scheduler_ = std::make_unique<BlockScheduler>(*store_, 11u);
    users_ = std::make_unique<UserManager>(poller_, *store_, *this, *scheduler_, [] { return 11u; });
    // Every input connects from 127.0.0.1: as the manager's own address it
    // collects no strikes and no per-address limit, so that one input's
    // misdeeds leave the receive path open to the next (the guard has tests
    // of its own). A corrupt block still refuses its exact address and port.
    users_->SetOwnAddress(platform::net::kLoopbackIpv4);
    port_ = users_->ListenPeer(platform::net::kLoopbackIpv4);
  }

  std::uint16_t port() const { return port_; }
  void Turn() {
    std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
    poller_.Poll();
    users_->Tick(true);
  }
  // Turns until the manager holds exactly n links; false when it never does.
  bool TurnsUntilLinks(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      Turn();
      std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
      if (users_->user_count() + users_->accepted_count() == n) return true;
    }
    return false;
  }
  bool Refused(const platform::net::Address& a) {
    std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
    return users_->IsRefused(a);
  }
  bool QueuesBounded() {
    std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
    return users_->queued_records() <= 3 * kMaxQueuedPeerRecords;
  }

  // --- IUserManagerHost ---
  std::int32_t OwnUid() override { return 100; }
  std::uint32_t OwnToken() override { return 1; }
  std::uint32_t NextSeq() override { return seq_++; }
  void RequestPeerInfo() override {}
  bool SendHolepunchRequest(const tracker_msg::PeerRecord&) override { return true; }
  std::uint32_t DownloadLimit() override { return BandwidthLimiter::kUnlimited; }
  std::uint32_t UploadLimit() override { return BandwidthLimiter::kUnlimited; }

 private:
  FileSystem fs_;
  std::unique_ptr<IDownloadStore> store_;
  std::unique_ptr<BlockScheduler> scheduler_;
  basicnet::NetPoller poller_;
  std::unique_ptr<UserManager> users_;
  std::uint16_t port_ = 0;
  std::uint32_t seq_ = 0;
};

}  // namespace zelt::fuzz
