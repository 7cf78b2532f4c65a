// Large message buffers kept for reuse. A link moves blocks of up to a few
// megabytes; a fresh buffer for each one costs the system new pages (a page
// fault and zeroing for every 4 KiB) and, while a message grows, copies of
// what came so far. A few spare buffers, handed from the message just sent or
// delivered to the next one, take that cost away. The pool holds at most
// kMaxSpareBuffers of at most kMaxSpareBufferBytes each; smaller buffers are
// left to the allocator, which serves them well.
//
// Not locked: the poller's lock guards it, as every handle of the poller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelt {

class BufferPool {
 public:
  // A buffer of exactly `size` bytes. Its bytes are unspecified (a reused
  // buffer keeps what it held): the caller overwrites all of them.
  std::string TakeSized(std::size_t size);
  // An empty buffer that holds `capacity` bytes without growing.
  std::string TakeEmpty(std::size_t capacity);
  // Keeps the buffer when it is worth keeping and there is room; frees it
  // otherwise. Its bytes stay as they are until it is taken again.
  void Give(std::string&& buffer);

  std::size_t spare_count() const { return spare_.size(); }
  std::size_t spare_bytes() const;

  void CheckInvariant() const;

 private:
  // The spare that holds `capacity` with the least to spare, or none.
  std::vector<std::string>::iterator Fitting(std::size_t capacity);
  std::vector<std::string> spare_;
};

}  // namespace zelt
