/*
 * Runs one block through Free, Allocated, Verified and Written. BufferAndVerify copies the
 * overlapping bytes into a pool buffer taken on the first data and removes them from the missing
 * set. It hashes the contiguous received prefix as it grows, so the final check can reuse that
 * running hash. Once nothing is missing, the digest either matches the part's MD5 and the block
 * becomes Verified, or the block resets to Free with every byte missing. MarkWritten and
 * MarkFoundWritten release the buffer on the way to Written. State changes happen under the block
 * mutex, and the atomic state lets state() read without it.
 */
#include "downloader/storage/file_block.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/invariant.h"
#include "shared/signing/digest.h"

namespace zelt {

Md5Digest Md5Of(const void* data, std::size_t length) {
  kestra::signing::Md5Stream stream;
  stream.Add(data, length);
  return stream.Finish();
}

// ok turns false once the stream reports an error, and after that no more data is added.
struct FileBlock::HashState {
  HashState() { ok = stream.ok(); }
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
  kestra::signing::Md5Stream stream;
  bool ok = false;
};

FileBlock::~FileBlock() = default;

// The prefix ends at the first missing byte. In a block at 1000 of length 500 holding 1000–1199
// and 1300–1399, the first missing byte is 1200, so 200 bytes get hashed. The bytes from 1300 wait
// until the gap fills.
bool FileBlock::AdvanceHash() {
  std::uint32_t lo = 0, hi = 0;
  const std::uint32_t prefix = missing_.First(lo, hi) ? lo - start_ : length_;
  // Nothing new to hash; this returns true even when no hash has started.
  if (prefix <= hashed_) return true;
  if (!hash_) hash_ = std::make_unique<HashState>();
  if (hash_->ok) {
    hash_->stream.Add(buffer_.get() + hashed_, prefix - hashed_);
    hash_->ok = hash_->stream.ok();
  }
  hashed_ = prefix;
  return hash_->ok;
}

void FileBlock::DropHash() {
  hash_.reset();
  hashed_ = 0;
}

FileBlock::FileBlock(std::uint32_t file_id, std::uint32_t index, const PartEntry& part, BlockBufferPool* pool)
    : file_id_(file_id),
      index_(index),
      part_id_(part.id),
      start_(part.start),
      length_(part.length),
      md5_(part.md5),
      pool_(pool != nullptr ? *pool : BlockBufferPool::Shared()) {
  // A length-0 block is Written from the start and its missing set stays empty.
  if (length_ == 0) {
    state_.store(BlockState::kWritten);
  } else {
    // The missing set uses absolute file offsets covering the whole block.
    missing_.InsertRange(start_, last());
  }
}

void FileBlock::CheckInvariant() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const BlockState s = state_.load();
  if (s == BlockState::kVerified || s == BlockState::kWritten) {
    KESTRA_INVARIANT(missing_.Empty(), "complete block with missing bytes");
  } else {
    KESTRA_INVARIANT(length_ == 0 || !missing_.Empty(), "incomplete block with nothing missing");
  }
  KESTRA_INVARIANT(s != BlockState::kVerified || buffer_, "verified block without data");
  KESTRA_INVARIANT(s != BlockState::kWritten || !buffer_, "written block still holds data");
  std::uint32_t lo = 0, hi = 0;
  KESTRA_INVARIANT(!missing_.First(lo, hi) || lo >= start_, "missing byte before the block");
  KESTRA_INVARIANT(missing_.Count() <= length_, "more missing than the block holds");
  KESTRA_INVARIANT(!(s == BlockState::kFree || s == BlockState::kAllocated) || missing_.Count() >= length_ || buffer_,
                   "received bytes without a buffer");
}

FileBlock::Accepted FileBlock::BufferAndVerify(const char* data, std::uint32_t offset,
                                               std::uint32_t length) {
  Accepted result;
  KESTRA_INVARIANT_CHECK;
  std::lock_guard<std::mutex> lock(mutex_);
  const BlockState s = state_.load();
  // Complete blocks and empty data return an all-zero result, which is not marked outside.
  if (s == BlockState::kVerified || s == BlockState::kWritten || length == 0 || length_ == 0)
    return result;
  // Intersection of [offset, offset + length - 1] with the block, in 64 bits
  // so that data ending at the top of the range cannot wrap.
  const std::uint64_t data_lo = offset;
  const std::uint64_t data_hi = std::uint64_t{offset} + length - 1;
  // Data at 950 of length 100 and a block at 1000 of length 500 give lo 1000 and hi 1049.
  const std::uint64_t lo = std::max<std::uint64_t>(data_lo, start_);
  const std::uint64_t hi = std::min<std::uint64_t>(data_hi, last());
  if (lo > hi) {
    result.outside = true;
    return result;
  }
  if (!buffer_) buffer_.Acquire(pool_, length_);
  std::memcpy(buffer_.get() + (lo - start_), data + (lo - data_lo), static_cast<std::size_t>(hi - lo + 1));
  // Bytes already hashed that are written again: the hash starts over.
  if (lo - start_ < hashed_) DropHash();
  const std::uint64_t before = missing_.Count();
  missing_.RemoveRange(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
  const std::uint64_t after = missing_.Count();
  // Bytes that were already received count 0, so resent data adds nothing.
  result.bytes = static_cast<std::int64_t>(before - after);
  if (before == 0) return result;
  const bool hashed = AdvanceHash();
  // Only the call that removes the last missing byte checks the digest.
  if (after != 0) return result;

  Md5Digest digest{};
  // The running hash is used when it covers the whole block; otherwise the buffer is hashed in one
  // full pass.
  if (hashed && hashed_ == length_ && hash_->stream.ok()) {
    digest = hash_->stream.Finish();
    DropHash();
  } else {
    DropHash();
    digest = Md5Of(buffer_.get(), length_);
  }
  if (digest == md5_) {
    state_.store(BlockState::kVerified, std::memory_order_release);
    result.verified = true;
  } else {
    // Everything counted for this block goes: what came before this call,
    // and this call's own bytes are not added.
    result.bytes = -static_cast<std::int64_t>(length_ - before);
    result.md5_failed = true;
    result.md5_failed_whole = before == length_;
    missing_.Clear();
    missing_.InsertRange(start_, last());
    buffer_.Release();
    DropHash();
    state_.store(BlockState::kFree, std::memory_order_release);
  }
  return result;
}

bool FileBlock::TryAllocate() {
  KESTRA_INVARIANT_CHECK;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a Free block can be taken, so two sources cannot both allocate it.
  if (state_.load() != BlockState::kFree) return false;
  state_.store(BlockState::kAllocated, std::memory_order_release);
  return true;
}

void FileBlock::ReleaseAllocation() {
  KESTRA_INVARIANT_CHECK;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() == BlockState::kAllocated) state_.store(BlockState::kFree, std::memory_order_release);
}

bool FileBlock::MarkFoundWritten() {
  KESTRA_INVARIANT_CHECK;
  std::lock_guard<std::mutex> lock(mutex_);
  const BlockState s = state_.load();
  // A Verified block keeps its buffer until its queued write completes.
  if (s == BlockState::kVerified || s == BlockState::kWritten) return false;
  missing_.Clear();
  buffer_.Release();
  DropHash();
  state_.store(BlockState::kWritten, std::memory_order_release);
  return true;
}

bool FileBlock::MarkWritten() {
  KESTRA_INVARIANT_CHECK;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() != BlockState::kVerified) return false;
  buffer_.Release();
  state_.store(BlockState::kWritten, std::memory_order_release);
  return true;
}

bool FileBlock::CopyVerified(char* out, std::uint32_t offset, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.load() != BlockState::kVerified) return false;
  // The bounds are checked in 64 bits so that offset plus length cannot wrap.
  if (offset < start_ || std::uint64_t{offset} + length > std::uint64_t{start_} + length_) return false;
  std::memcpy(out, buffer_.get() + (offset - start_), length);
  return true;
}

std::uint32_t FileBlock::missing_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(missing_.Count());
}

bool FileBlock::has_buffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(buffer_);
}

}  // namespace zelt
