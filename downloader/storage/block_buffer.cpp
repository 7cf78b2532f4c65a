/*
 * Implements the shared buffer pool. Take searches the kept buffers for an exact size match under
 * the mutex and allocates a new one otherwise. Give keeps a returned buffer only while the kept
 * total stays within keep_bytes_, and frees it otherwise.
 */
#include "downloader/storage/block_buffer.h"

namespace zelt {

BlockBufferPool& BlockBufferPool::Shared() {
  // Never destroyed: blocks of services torn down late still give their
  // buffers back to it.
  static BlockBufferPool* pool = new BlockBufferPool(kDefaultKeepBytes);
  return *pool;
}

std::unique_ptr<char[]> BlockBufferPool::Take(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searching from the back reuses the buffer given back most recently, and only an exact size
    // is taken.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->first != size) continue;
      std::unique_ptr<char[]> out = std::move(it->second);
      kept_total_ -= size;
      // std::next(it).base() is the forward iterator of the element it points at; later entries
      // shift down.
      kept_.erase(std::next(it).base());
      return out;
    }
  }
  return std::unique_ptr<char[]>(new char[size]);
}

void BlockBufferPool::Give(std::unique_ptr<char[]> buffer, std::size_t size) {
  if (!buffer) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_total_ + size <= keep_bytes_) {
      kept_total_ += size;
      kept_.emplace_back(size, std::move(buffer));
      return;
    }
  }
  buffer.reset();  // outside the lock
}

std::size_t BlockBufferPool::kept_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_total_;
}

std::size_t BlockBufferPool::kept_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

}  // namespace zelt
