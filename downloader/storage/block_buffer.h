// Memory of the blocks being received. A freed buffer is kept for the next
// block of the same size, up to a small total, so that a download reuses a
// few buffers whose pages the process already has instead of taking fresh
// pages (a page fault each) for every block; the rest goes back to the
// system at once, so the memory follows the blocks in flight and not the
// task's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelt {

class BlockBufferPool {
 public:
  // The pool the file blocks use (lives as long as the process).
  static constexpr std::size_t kDefaultKeepBytes = 8u << 20;
  static BlockBufferPool& Shared();

  explicit BlockBufferPool(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;

  // A buffer of size bytes (contents undefined).
  std::unique_ptr<char[]> Take(std::size_t size);
  // Hands a buffer of size bytes back; kept while the kept total stays
  // within the bound, freed otherwise.
  void Give(std::unique_ptr<char[]> buffer, std::size_t size);

  std::size_t kept_bytes();
  std::size_t kept_count();

 private:
  const std::size_t keep_bytes_;
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::unique_ptr<char[]>>> kept_;
  std::size_t kept_total_ = 0;
};

// One block's buffer, given back to its pool when released or destroyed.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer() { Release(); }

  void Acquire(BlockBufferPool& pool, std::size_t size) {
    Release();
    data_ = pool.Take(size);
    pool_ = &pool;
    size_ = size;
  }
  void Release() {
    if (data_) pool_->Give(std::move(data_), size_);
    pool_ = nullptr;
    size_ = 0;
  }
  char* get() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::unique_ptr<char[]> data_;
  BlockBufferPool* pool_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelt
