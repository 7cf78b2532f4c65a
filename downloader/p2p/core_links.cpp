// The P2P client's links to the file system and network services.
#include <algorithm>

#include "downloader/framework/log.h"
#include "downloader/p2p/download_store.h"
#include "downloader/net/network_service.h"
#include "downloader/storage/download_info.h"
#include "downloader/storage/file_system.h"

namespace zelt {
namespace {


// Builds the HTTP side's block reference from the block's file id, index, start and length, so
// callers hold values and no FileBlock pointer.
HttpBlockRef Ref(const FileBlock& b) { return {b.file_id(), b.index(), b.start(), b.length()}; }

// The file system seen through the HTTP threads' narrow view.
class FileSystemStore : public IDownloadStore {
 public:
  // Keeps only a reference, so the FileSystem must outlive this store.
  explicit FileSystemStore(FileSystem& fs) : fs_(fs) {}

  bool IsComplete() override { return fs_.IsComplete(); }

  bool AllocBlock(std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) override {
    // The allocator decides which block is handed out; no block (nothing left to allocate) gives
    // false and leaves out untouched.
    FileBlock* b = fs_.allocator().AllocBlock(file_id, index);
    if (b == nullptr) return false;
    out = Ref(*b);
    return true;
  }

  // Maps a byte offset inside a file to the index of the block covering it; an unknown file or an
  // offset with no block gives false.
  bool BlockIndexAt(std::uint32_t file_id, std::uint32_t offset, std::uint32_t& index) override {
    File* f = fs_.FindFile(file_id);
    FileBlock* b = f != nullptr ? f->FindBlock(offset) : nullptr;
    if (b == nullptr) return false;
    index = b->index();
    return true;
  }

  bool BlockAt(std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) override {
    File* f = fs_.FindFile(file_id);
    FileBlock* b = f != nullptr ? f->block(index) : nullptr;
    if (b == nullptr) return false;
    out = Ref(*b);
    return true;
  }

  // A block counts as done once it is Verified or Written; any other state, an unknown file or a
  // missing block gives false.
  bool BlockDone(std::uint32_t file_id, std::uint32_t index) override {
    File* f = fs_.FindFile(file_id);
    FileBlock* b = f != nullptr ? f->block(index) : nullptr;
    if (b == nullptr) return false;
    const BlockState s = b->state();
    return s == BlockState::kVerified || s == BlockState::kWritten;
  }

  std::uint64_t VerifiedBytes() override { return fs_.matched_bytes(); }

  // Only the allocation mark is released; an unknown file or block is ignored.
  void FreeIfAllocated(const HttpBlockRef& ref) override {
    File* f = fs_.FindFile(ref.file_id);
    FileBlock* b = f != nullptr ? f->block(ref.index) : nullptr;
    if (b != nullptr) b->ReleaseAllocation();
  }

  bool WaitWriteRoom(std::uint32_t max_ms) override { return fs_.WaitWriteRoom(max_ms); }

  bool Write(std::uint32_t file_id, const char* data, std::uint32_t offset, std::uint32_t length) override {
    return fs_.Write(file_id, data, offset, length);
  }

  bool FileName(std::uint32_t file_id, std::string& name) override {
    File* f = fs_.FindFile(file_id);
    if (f == nullptr) return false;
    name = f->name();
    return true;
  }

  std::vector<PrioritySegment> PrioritySegments() override {
    std::vector<PrioritySegment> out;
    for (const FileSystem::PrioritySegment& p : fs_.PrioritySegments()) {
      out.push_back({p.file_id, p.start, p.length, p.level});
    }
    // The stable sort keeps the file system's order among segments that PrioritySegmentBefore
    // treats as equal.
    std::stable_sort(out.begin(), out.end(), PrioritySegmentBefore);
    return out;
  }

  std::uint64_t PendingWriteBytes() override { return fs_.pending_bytes(); }

  void SetPriorityListener(std::function<void(std::uint32_t level)> listener) override {
    fs_.set_priority_listener(std::move(listener));
  }

  void DeleteDownloadInfo() override { fs_.DeleteDownloadInfo(); }

  double VerifiedFraction() override {
    const std::uint64_t total = fs_.total_bytes();
    // With no bytes at all, completeness alone decides: 0 of 0 bytes gives 1.0 when complete, else
    // 0.0.
    if (total == 0) return fs_.IsComplete() ? 1.0 : 0.0;
    // The min clamps the ratio to 1: 300 verified of 200 total gives 1.0, while 50 of 200 gives
    // 0.25.
    return static_cast<double>(std::min(fs_.verified_bytes(), total)) / static_cast<double>(total);
  }

  std::array<std::uint8_t, 16> TorrentDigest() override {
    DownloadInfo* info = fs_.download_info();
    // Without download info the digest comes back value-initialised.
    return info != nullptr ? info->torrent_md5() : std::array<std::uint8_t, 16>{};
  }

  std::vector<std::uint32_t> FileIds() override {
    std::vector<std::uint32_t> ids;
    for (File* f : fs_.files().Ordered()) ids.push_back(f->id());
    // Ids are returned ascending, whatever order Ordered() yields.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool FileShape(std::uint32_t file_id, std::uint32_t& blocks, std::uint32_t& peer_start) override {
    File* f = fs_.FindFile(file_id);
    if (f == nullptr) return false;
    // Block count and allocator start are read under the file's lock, so the two values belong
    // together.
    auto lock = f->Lock();
    blocks = f->block_count();
    const std::uint32_t begin = f->allocator().begin();
    // Peers start one block before the allocator's begin, wrapping to the last block when begin is
    // 0: 10 blocks with begin 4 gives 3, begin 0 gives 9, and 0 blocks gives 0.
    peer_start = blocks == 0 ? 0 : (begin == 0 ? blocks - 1 : begin - 1);
    return true;
  }

  bool FileComplete(std::uint32_t file_id) override {
    File* f = fs_.FindFile(file_id);
    if (f == nullptr) return false;
    // Every block must be Verified or Written; a file with zero blocks counts as complete, while
    // an unknown file does not.
    for (std::uint32_t i = 0; i < f->block_count(); ++i) {
      const BlockState s = f->block(i)->state();
      if (s != BlockState::kVerified && s != BlockState::kWritten) return false;
    }
    return true;
  }

  bool HaveBitmap(std::uint32_t file_id, std::vector<std::uint8_t>& out) override {
    return fs_.HaveBitmap(file_id, out);
  }

  bool Read(std::uint32_t file_id, char* buffer, std::uint32_t length, std::uint32_t offset) override {
    return fs_.Read(file_id, buffer, length, offset);
  }

  PeerWrite WriteFromPeer(std::uint32_t file_id, const char* data, std::uint32_t offset,
                          std::uint32_t length) override {
    File::WriteReport report;
    // A rejected write is reported as an unknown file; otherwise any whole-block MD5 failure in
    // the report marks the data corrupt.
    if (!fs_.Write(file_id, data, offset, length, &report)) return PeerWrite::kUnknownFile;
    return report.md5_failed_whole > 0 ? PeerWrite::kCorrupt : PeerWrite::kTaken;
  }

  void SetCompletionListener(std::function<void(std::uint32_t, std::uint32_t)> listener) override {
    fs_.set_completion_listener(std::move(listener));
  }

 private:
  FileSystem& fs_;
};

}  // namespace

std::unique_ptr<IDownloadStore> MakeFileSystemStore(FileSystem& fs) {
  return std::make_unique<FileSystemStore>(fs);
}

// Each link is filled only when its service is registered; without the network service the speed
// hook stays empty, the address empty and the poller null.
CoreLinks MakeCoreLinks(framework::IInterfaceMgr& registry) {
  CoreLinks links;
  if (auto* fs = registry.Find<FileSystem>(kFileSystemServiceName)) {
    links.store = std::make_unique<FileSystemStore>(*fs);
  }
  if (auto* net = registry.Find<NetworkService>(kNetworkServiceName)) {
    // The lambda keeps the raw service pointer, so the network service must outlive the links; no
    // stop flag is passed, so a waiting HTTP thread ends its wait only when the count fits or the
    // limit rises.
    links.http_speed_control = [net](std::uint32_t bytes) { net->HttpSpeedControl(bytes); };
    links.local_address = net->LocalAddress();
    links.poller = &net->poller();
  }
  return links;
}

}  // namespace zelt
