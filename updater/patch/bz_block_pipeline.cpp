#include "updater/patch/bz_block_pipeline.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/fs.h"

namespace kestra::patch {

namespace {

// The file is read in pieces of this size.
constexpr std::size_t kReadPiece = 1u << 20;
// A block decodes to at most about 46 MiB (every run of 4 bytes carries up to
// 255 more); a bigger output means a broken stream.
constexpr std::size_t kMaxBlockOutput = 48u << 20;
// Decoded bytes that may wait for the consumer before the workers hold back:
// several ordinary blocks, a fraction of one block made of long runs.
constexpr std::uint64_t kMaxDecodedAhead = 16u << 20;

}  // namespace

bool DecodeBzBlock(const BzBlock& block, BzBytes* out) {
  bz_stream strm;
  std::memset(&strm, 0, sizeof strm);
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
  std::size_t capacity = std::size_t{1} << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[capacity]);
  std::size_t size = 0;
  strm.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(block.stream.data()));
  strm.avail_in = static_cast<unsigned>(block.stream.size());
  int ret = BZ_OK;
  while (buffer) {
    strm.next_out = reinterpret_cast<char*>(buffer.get() + size);
    strm.avail_out = static_cast<unsigned>(capacity - size);
    ret = BZ2_bzDecompress(&strm);
    size = capacity - strm.avail_out;
    if (ret != BZ_OK) break;
    if (strm.avail_out > 0) {  // wants more input than there is: cut short
      ret = BZ_UNEXPECTED_EOF;
      break;
    }
    if (capacity >= kMaxBlockOutput) {
      ret = BZ_DATA_ERROR;
      break;
    }
    const std::size_t grown = std::min(capacity * 2, kMaxBlockOutput);
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[grown]);
    if (bigger) std::memcpy(bigger.get(), buffer.get(), size);
    buffer = std::move(bigger);
    capacity = grown;
  }
  BZ2_bzDecompressEnd(&strm);
  if (!buffer || ret != BZ_STREAM_END) return false;
  out->data = std::move(buffer);
  out->size = size;
  return true;
}

BzBlockPipeline::~BzBlockPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool BzBlockPipeline::Start(std::string_view path, std::uint64_t offset, unsigned workers) {
  workers = std::max(1u, workers);
  // Enough blocks ahead that a worker never waits on a consumer busy
  // writing one block, few enough to keep memory small.
  window_ = 2 * workers + 2;
  try {
    threads_.emplace_back(&BzBlockPipeline::ReadLoop, this, std::string(path), offset);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back(&BzBlockPipeline::WorkLoop, this);
  } catch (const std::system_error&) {
    // No threads to be had: the caller reads without them.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return false;
  }
  return true;
}

void BzBlockPipeline::ReadLoop(std::string path, std::uint64_t offset) {
  platform::fs::File file;
  bool ok = file.Open(path, platform::fs::Access::Read, platform::fs::Disposition::OpenExisting) &&
            file.Seek(static_cast<std::int64_t>(offset));
  BzBlockSplitter splitter;
  std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[kReadPiece]);
  std::vector<BzBlock> blocks;
  std::uint64_t file_read = offset;
  while (ok && splitter.state() != BzBlockSplitter::State::kEnd &&
         splitter.state() != BzBlockSplitter::State::kFailed) {
    const std::int64_t got = file.Read(piece.get(), kReadPiece);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) {
      splitter.Finish();
      break;
    }
    file_read += static_cast<std::uint64_t>(got);
    splitter.Feed(piece.get(), static_cast<std::size_t>(got), &blocks);
    for (BzBlock& block : blocks) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || cut_ - taken_ < window_; });
      if (stop_) return;
      jobs_.push_back(Job{cut_++, std::move(block), file_read});
      changed_.notify_all();
    }
    blocks.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  reader_done_ = true;
  stream_ended_ = ok && splitter.state() == BzBlockSplitter::State::kEnd;
  stored_combined_crc_ = splitter.stored_combined_crc();
  changed_.notify_all();
}

void BzBlockPipeline::WorkLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Blocks decoded ahead of the consumer wait in memory; past the budget
      // only the block the consumer needs next is started.
      changed_.wait(lock, [&] {
        return stop_ || (!jobs_.empty() &&
                         (decoded_ahead_ < kMaxDecodedAhead || jobs_.front().seq == taken_));
      });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    Result result;
    result.crc = job.block.stored_crc;
    result.file_end = job.file_end;
    result.ok = DecodeBzBlock(job.block, &result.bytes);
    job.block.stream = {};
    std::lock_guard<std::mutex> lock(mutex_);
    decoded_ahead_ += result.bytes.size;
    done_[job.seq] = std::move(result);
    changed_.notify_all();
  }
}

BzBlockPipeline::Item BzBlockPipeline::Next() {
  Item item;
  if (finished_) return item;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    return done_.count(taken_) > 0 || (reader_done_ && cut_ == taken_);
  });
  auto it = done_.find(taken_);
  if (it == done_.end()) {  // no more blocks
    finished_ = true;
    if (stream_ended_ && stored_combined_crc_ == combined_crc_) item.kind = Kind::kEnd;
    return item;
  }
  Result result = std::move(it->second);
  done_.erase(it);
  decoded_ahead_ -= result.bytes.size;
  ++taken_;
  changed_.notify_all();
  lock.unlock();
  if (!result.ok) {
    finished_ = true;
    return item;
  }
  file_position_ = result.file_end;
  combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ result.crc;
  item.kind = Kind::kBlock;
  item.bytes = std::move(result.bytes);
  return item;
}

}  // namespace kestra::patch
