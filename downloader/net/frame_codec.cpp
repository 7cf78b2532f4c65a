/*
 * Encodes single-frame messages and decodes a stream of frames back into messages.
 * FrameDecoder::Feed alternates between filling the 12-byte header_ and appending part bytes to
 * message_. TakeHeader checks each completed header and sets in_part_ and part_left_, and a
 * message goes to the sink once message_.size() reaches total_. A rejection sets failed_, and Feed
 * then returns false for every later call. With a pool set, large messages are assembled in pooled
 * buffers and given back to it after the sink.
 */
#include "downloader/net/frame_codec.h"

#include <algorithm>

#include "downloader/net/buffer_pool.h"
#include "downloader/net/net_limits.h"
#include "platform/invariant.h"

namespace zelt {
namespace {

void PutU32(char* p, std::uint32_t v) {
  // Little-endian: the lowest byte goes first, so 1 is written as 01 00 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  // Reads from the last byte down, so that p[0] ends up as the lowest byte.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

void PutFrameHeader(char* at, std::uint32_t message_size) {
  // A first field of 0 marks a single frame, and TakeHeader then requires part == total.
  PutU32(at, 0);
  PutU32(at + 4, message_size);
  PutU32(at + 8, message_size);
}

std::string EncodeFrame(std::string_view message) {
  std::string out(kFrameHeaderBytes, '\0');
  PutFrameHeader(out.data(), static_cast<std::uint32_t>(message.size()));
  out.append(message);
  return out;
}

void FrameDecoder::CheckInvariant() const {
  KESTRA_INVARIANT(header_fill_ <= kFrameHeaderBytes, "header over its size");
  KESTRA_INVARIANT(total_ == 0 || message_.size() <= total_, "message over its announced size");
  KESTRA_INVARIANT(!in_part_ || message_.size() + part_left_ <= total_, "part reaches past the message");
}

bool FrameDecoder::Reject(const char* why) {
  failed_ = true;
  error_ = why;
  message_.clear();
  // shrink_to_fit gives back the memory of a message that was rejected partway through.
  message_.shrink_to_fit();
  return false;
}

void FrameDecoder::Discard() {
  // Swapped, not assigned: assigning an empty string keeps the buffer.
  std::string().swap(message_);
  total_ = 0;
  in_part_ = false;
  part_left_ = 0;
  header_fill_ = 0;
}

std::size_t FrameDecoder::Wanted() const {
  if (failed_) return 0;
  // This is 0 once the decoder has failed, so a reader asks for nothing more.
  return in_part_ ? part_left_ : kFrameHeaderBytes - header_fill_;
}

bool FrameDecoder::TakeHeader() {
  std::uint32_t first = GetU32(header_);
  std::uint32_t part = GetU32(header_ + 4);
  std::uint32_t total = GetU32(header_ + 8);
  header_fill_ = 0;
  // Checks run from the cheapest down. A 0 part or 0 total is refused before the comparisons, and
  // the limit bounds every later reserve.
  if (part == 0) return Reject("part length 0");
  if (total == 0) return Reject("total 0");
  if (part > total) return Reject("part longer than the total");
  if (total > limit_) return Reject("total over the limit");
  if (first == 0) {
    if (total_ != 0) return Reject("single frame inside a split message");
    if (part != total) return Reject("single frame with part length != total");
  } else {
    if (total_ != 0 && total != total_) return Reject("total changed within a message");
    // The sum is done in 64 bits so that a part near 4 GiB cannot wrap. Example: total 10 with 4
    // bytes held accepts a part of 6 and rejects a part of 7.
    if (static_cast<std::uint64_t>(message_.size()) + part > total) return Reject("part overruns the total");
  }
  // total_ == 0 means this header opens a new message, either a single frame or the first part of
  // a split one.
  if (total_ == 0) {
    total_ = total;
    message_.clear();
    // A small start: the whole size only once the sender has shown it
    // means to send it.
    message_.reserve(std::min<std::size_t>(total, kMessageStartBytes));
  }
  in_part_ = true;
  part_left_ = part;
  return true;
}

void FrameDecoder::ReserveWhole() {
  // TakeEmpty gives at least total_ bytes of capacity, so the reserve that follows only costs
  // anything when there is no pool. The small starting buffer goes away with `whole` after the
  // swap.
  std::string whole = pool_ != nullptr ? pool_->TakeEmpty(total_) : std::string();
  whole.reserve(total_);
  whole.append(message_);
  message_.swap(whole);
}

bool FrameDecoder::Feed(const char* data, std::size_t size, const MessageSink& sink) {
  KESTRA_INVARIANT_CHECK;
  if (failed_) return false;
  std::size_t pos = 0;
  while (pos < size) {
    if (!in_part_) {
      // A header may arrive split across Feed calls; header_fill_ carries the count between them.
      std::size_t take = std::min(size - pos, kFrameHeaderBytes - header_fill_);
      std::copy(data + pos, data + pos + take, header_ + header_fill_);
      header_fill_ += take;
      pos += take;
      if (header_fill_ == kFrameHeaderBytes && !TakeHeader()) return false;
      continue;
    }
    std::size_t take = std::min<std::size_t>(size - pos, part_left_);
    // Grown once, to the whole message, rather than doubling: no copies of
    // a megabyte in pieces, and no buffer twice the message's size.
    if (message_.size() + take > message_.capacity()) ReserveWhole();
    message_.append(data + pos, take);
    pos += take;
    part_left_ -= static_cast<std::uint32_t>(take);
    if (part_left_ == 0) {
      in_part_ = false;
      if (message_.size() == total_) {
        // total_ is reset before the sink runs, so the next header starts a new message.
        total_ = 0;
        std::string done;
        done.swap(message_);
        if (sink) sink(std::move(done));
        // If the sink moved the message away, `done` is left moved-from, and Give's capacity check
        // decides whether anything is kept.
        if (pool_ != nullptr) pool_->Give(std::move(done));
      }
    }
  }
  return true;
}

}  // namespace zelt
