// Framing of the messages of packet handles: a 12-byte header of three
// little-endian u32 values, then the bytes. A message is sent as one frame
// (0, length, length); a receiver also takes a message split over several
// frames (non-zero, length of this part, total length), parts appended in
// order until the total is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelt {

class BufferPool;

// Header + message, ready to be queued.
std::string EncodeFrame(std::string_view message);
// The header of a single frame for a message of this size, written at `at`
// (12 bytes), for a message built behind room left for it.
void PutFrameHeader(char* at, std::uint32_t message_size);

class FrameDecoder {
 public:
  // limit: the largest total a message may announce (a total equal to the
  // limit is accepted).
  explicit FrameDecoder(std::uint32_t limit) : limit_(limit) {}

  using MessageSink = std::function<void(std::string&& message)>;
  // Consumes the bytes; every complete message goes to the sink. False once
  // a frame was rejected (the decoder then stays failed and consumes nothing).
  // A message the sink leaves where it was (not moved away) goes back to the
  // pool, if there is one.
  bool Feed(const char* data, std::size_t size, const MessageSink& sink);
  // Large messages are assembled in the pool's buffers, and go back to it.
  // The pool must outlive the decoder; nullptr: none.
  void set_pool(BufferPool* pool) { pool_ = pool; }

  // Bytes still missing for the current header or part (what one read
  // should ask for at most).
  std::size_t Wanted() const;
  bool failed() const { return failed_; }
  const char* error() const { return error_; }
  void set_limit(std::uint32_t limit) { limit_ = limit; }
  // Bytes of the message being assembled that have come (0 when none is).
  // Its buffer is reserved whole only once kMessageStartBytes have come, and
  // the pages of a reserve take memory only as they are filled.
  std::size_t held_bytes() const { return message_.size(); }
  // Forgets the message being assembled and frees its memory.
  void Discard();

  void CheckInvariant() const;

 private:
  bool Reject(const char* why);
  bool TakeHeader();
  // The message being assembled moves into a buffer of its whole size.
  void ReserveWhole();

  std::uint32_t limit_;
  char header_[12] = {};
  std::size_t header_fill_ = 0;
  bool in_part_ = false;
  std::uint32_t part_left_ = 0;  // bytes of the current part still to come
  std::uint32_t total_ = 0;      // of the message being assembled, 0 = none
  std::string message_;
  BufferPool* pool_ = nullptr;
  bool failed_ = false;
  const char* error_ = "";
};

}  // namespace zelt
