/*
 * Keeps a few large strings for reuse. Give stores a buffer only when its capacity is inside the
 * kept range, and only while there is room or it beats the smallest spare. TakeSized and TakeEmpty
 * hand out the smallest spare that fits, or a fresh string when none does, so a large spare is not
 * spent on a small need.
 */
#include "downloader/net/buffer_pool.h"

#include "downloader/net/net_limits.h"
#include "platform/invariant.h"

namespace zelt {

void BufferPool::CheckInvariant() const {
  // Give keeps these bounds: it turns away capacities outside the range, and when full it replaces
  // a spare rather than adding one.
  KESTRA_INVARIANT(spare_.size() <= kMaxSpareBuffers, "more spare buffers than allowed");
  for (const std::string& s : spare_) {
    KESTRA_INVARIANT(s.capacity() >= kMinSpareBufferBytes && s.capacity() <= kMaxSpareBufferBytes,
                     "a spare buffer outside the kept sizes");
  }
}

std::size_t BufferPool::spare_bytes() const {
  std::size_t sum = 0;
  for (const std::string& s : spare_) sum += s.capacity();
  return sum;
}

std::vector<std::string>::iterator BufferPool::Fitting(std::size_t capacity) {
  auto best = spare_.end();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    // Ties keep the first spare found. Example: spares of 2, 1 and 4 MiB and a request for 1.5 MiB
    // give the 2 MiB one.
    if (it->capacity() >= capacity && (best == spare_.end() || it->capacity() < best->capacity())) best = it;
  }
  return best;
}

std::string BufferPool::TakeSized(std::size_t size) {
  KESTRA_INVARIANT_CHECK;
  auto it = Fitting(size);
  // No spare fits, so a fresh zero-filled buffer is made and the pool is unchanged.
  if (it == spare_.end()) return std::string(size, '\0');
  std::string buffer = std::move(*it);
  spare_.erase(it);
  // Only bytes beyond the old size are filled: a buffer of the same size
  // comes back as it was, without a pass over it.
  buffer.resize(size);
  return buffer;
}

std::string BufferPool::TakeEmpty(std::size_t capacity) {
  KESTRA_INVARIANT_CHECK;
  std::string buffer;
  auto it = Fitting(capacity);
  if (it != spare_.end()) {
    buffer = std::move(*it);
    spare_.erase(it);
    // clear() drops the contents but keeps the capacity, which is the point of reusing the buffer.
    buffer.clear();
  } else {
    buffer.reserve(capacity);
  }
  return buffer;
}

void BufferPool::Give(std::string&& buffer) {
  KESTRA_INVARIANT_CHECK;
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinSpareBufferBytes || capacity > kMaxSpareBufferBytes) return;
  if (spare_.size() < kMaxSpareBuffers) {
    spare_.push_back(std::move(buffer));
    return;
  }
  // Full: the larger buffer is the more useful one to keep.
  auto smallest = spare_.begin();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->capacity() < smallest->capacity()) smallest = it;
  }
  // A buffer no larger than every kept spare is not stored, and the pool stays as it was.
  if (smallest->capacity() < capacity) *smallest = std::move(buffer);
}

}  // namespace zelt
