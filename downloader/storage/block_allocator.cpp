/*
 * Hands out the blocks each file still needs. FileBlockAllocator treats a file's blocks as a ring
 * with three cursors: begin_ where HTTP reading starts, front_ walking forward from it, and back_
 * walking backward from the block before it. Every block a cursor has passed must be verified or
 * written, which Check asserts. Tighten moves the cursors over done blocks, AllocHttpRun claims a
 * contiguous run from front_, and CollectDone lists done blocks in the passed spans.
 * GlobalBlockAllocator spreads these calls over all files from FileManager, holding each file's
 * lock around its allocator.
 */
#include "downloader/storage/block_allocator.h"

#include <functional>
#include <thread>
#include <utility>

#include "downloader/framework/log.h"
#include "downloader/storage/file.h"
#include "downloader/storage/file_manager.h"
#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {

namespace {

constexpr const char* kGlobalModule = "GlobalBlockAllocator";

// Verified and written both count as done; a cursor may pass either.
bool IsDone(BlockState s) { return s == BlockState::kVerified || s == BlockState::kWritten; }

// The walk over the passed blocks grows with the file. Below this many blocks
// every call walks; above, once per this share of the file's blocks, so that
// every file size a test uses is walked without squaring the cost.
constexpr std::uint32_t kWalkEveryCallBelow = 4096;
constexpr std::uint32_t kWalksPerSize = 16;

}  // namespace

FileBlockAllocator::FileBlockAllocator(std::vector<FileBlock*> blocks)
    : blocks_(std::move(blocks)), n_(static_cast<std::uint32_t>(blocks_.size())) {
  // back_ starts on the last block, the one before begin_ 0, so the first span covers the whole
  // file.
  back_ = n_ == 0 ? 0 : n_ - 1;
}

bool FileBlockAllocator::Done(std::uint32_t i) const { return IsDone(blocks_[i]->state()); }

std::uint32_t FileBlockAllocator::OpenSpan() const {
  // Counts the blocks from front_ to back_ inclusive, going forward round the ring. Example: n_
  // 10, front_ 8, back_ 1 gives (1 + 10 - 8) % 10 + 1 = 4, blocks 8, 9, 0 and 1.
  return n_ == 0 ? 0 : (back_ + n_ - front_) % n_ + 1;
}

void FileBlockAllocator::CheckInvariant() const { Check(true); }

void FileBlockAllocator::CheckInvariantOnMutation() const {
  // The range checks run on every call, but the full walk does not on large files. Example: with
  // 8192 blocks the walk runs on every 512th call (8192 / 16), while files under 4096 blocks walk
  // each time.
  const bool walk = n_ < kWalkEveryCallBelow || ++calls_since_walk_ >= n_ / kWalksPerSize;
  if (walk) calls_since_walk_ = 0;
  Check(walk);
}

void FileBlockAllocator::Check(bool walk) const {
  if (n_ == 0) return;
  KESTRA_INVARIANT(begin_ < n_ && front_ < n_ && back_ < n_, "cursor out of range");
  // Steps the HttpCursor made from begin, and the PeerCursor from begin - 1.
  const std::uint32_t f = (front_ + n_ - begin_) % n_;
  const std::uint32_t b = (Prev(begin_) + n_ - back_) % n_;
  // f + b counts the blocks both cursors have passed; keeping it at most n_ - 1 leaves at least
  // one block open.
  KESTRA_INVARIANT(f + b <= n_ - 1, "cursors crossed");
  // Example: n_ 10, begin_ 0, both cursors at 4: f = 4 and b = (9 + 10 - 4) % 10 = 5, so 9 blocks
  // are passed and block 4 alone is open.
  KESTRA_INVARIANT(front_ != back_ || f + b == n_ - 1, "cursors meet off their walks");
  if (!walk) return;
  for (std::uint32_t i = begin_, k = 0; k < f; ++k, i = Next(i))
    KESTRA_INVARIANT(Done(i), "HttpCursor passed an incomplete block");
  for (std::uint32_t i = Prev(begin_), k = 0; k < b; ++k, i = Prev(i))
    KESTRA_INVARIANT(Done(i), "PeerCursor passed an incomplete block");
}

void FileBlockAllocator::SetHttpBegin(std::uint32_t location) {
  KESTRA_INVARIANT_CHECK;
  if (n_ == 0) return;
  // The location is taken modulo the block count, and both cursors reset around it, so the whole
  // file counts as unpassed again.
  begin_ = front_ = location % n_;
  back_ = Prev(begin_);
}

// Skips done blocks at both ends. Neither loop moves a cursor past the other, so at most they stop
// on the same block.
void FileBlockAllocator::Tighten() {
  KESTRA_INVARIANT_CHECK;
  if (n_ == 0) return;
  while (front_ != back_ && Done(front_)) front_ = Next(front_);
  while (back_ != front_ && Done(back_)) back_ = Prev(back_);
}

bool FileBlockAllocator::NothingLeft() const {
  // True once the cursors meet on a done block, a state that needs Tighten first; AllocRun
  // tightens before asking.
  return n_ == 0 || (front_ == back_ && Done(front_));
}

std::size_t FileBlockAllocator::AllocHttpRun(std::vector<FileBlock*>& out, std::size_t max) {
  KESTRA_INVARIANT_CHECK;
  std::size_t taken = 0;
  std::uint32_t i = front_;
  // Skips blocks it cannot allocate until the first success, then takes the following blocks until
  // one fails, max is reached or the file's last block ends the run. Example: span 8, 9, 0, 1 of
  // 10 blocks, all free, max 4: takes 8 and 9 and stops, leaving 0 for a later call.
  for (std::uint32_t k = OpenSpan(); k > 0 && taken < max; --k) {
    if (blocks_[i]->TryAllocate()) {
      out.push_back(blocks_[i]);
      ++taken;
    } else if (taken > 0) {
      break;  // the run stays contiguous
    }
    if (taken > 0 && i + 1 == n_) break;  // and never wraps into block 0
    i = Next(i);
  }
  return taken;
}

std::size_t FileBlockAllocator::CollectDone(std::vector<FileBlock*>& out, std::size_t max) const {
  if (n_ == 0) return 0;
  std::size_t found = 0;
  const std::uint32_t f = (front_ + n_ - begin_) % n_;
  std::uint32_t i = begin_;
  // The forward walk runs to k = f inclusive, so a done block under front_ is listed too.
  for (std::uint32_t k = 0; k <= f && found < max; ++k, i = Next(i)) {
    if (Done(i)) {
      out.push_back(blocks_[i]);
      ++found;
    }
  }
  // When the cursors have met, the backward walk ends on the block the
  // forward walk already gave.
  std::uint32_t b = (Prev(begin_) + n_ - back_) % n_ + 1;
  // Example: 10 blocks, begin_ 0, both cursors at 4: b = 5 + 1 = 6, reduced to 5, so the backward
  // walk visits 9, 8, 7, 6 and 5 after the forward walk gave 0 to 4.
  if (front_ == back_) --b;
  i = Prev(begin_);
  for (std::uint32_t k = 0; k < b && found < max; ++k, i = Prev(i)) {
    if (Done(i)) {
      out.push_back(blocks_[i]);
      ++found;
    }
  }
  return found;
}

GlobalBlockAllocator::GlobalBlockAllocator(FileManager& files)
    : GlobalBlockAllocator(files, 0) {
  // The seed mixes the tick count with the thread id's hash, so allocators made on different
  // threads tend to start on different files. A zero seed becomes 1.
  const std::uint32_t seed = platform::clock::TickCount() *
                             static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  random_.seed(seed == 0 ? 1 : seed);
  start_file_ = static_cast<std::uint32_t>(random_());
}

GlobalBlockAllocator::GlobalBlockAllocator(FileManager& files, std::uint32_t start_file)
    : files_(files), start_file_(start_file), random_(start_file == 0 ? 1 : start_file) {}

std::uint32_t GlobalBlockAllocator::RandomStart(std::size_t count) {
  std::lock_guard<std::mutex> lock(random_mutex_);
  // random_ is shared by concurrent collectors, so draws are serialized.
  return static_cast<std::uint32_t>(random_() % count);
}

FileBlock* GlobalBlockAllocator::AllocBlock(std::uint32_t file_id, std::uint32_t block_index) {
  File* file = files_.Find(file_id);
  // An unknown file or an index out of range gives nullptr, the same result as a block already
  // taken.
  if (file == nullptr || block_index >= file->block_count()) return nullptr;
  auto lock = file->Lock();
  FileBlock* block = file->block(block_index);
  return block->TryAllocate() ? block : nullptr;
}

std::size_t GlobalBlockAllocator::AllocRun(std::vector<FileBlock*>& out, std::size_t max) {
  const std::vector<File*> files = files_.Ordered();
  if (files.empty() || max == 0) return 0;
  // Each call starts at start_file_ modulo the current file count and returns at the first file
  // that yields any block, so HTTP runs stay on one file until it has nothing left.
  const std::size_t start = start_file_ % files.size();
  for (std::size_t k = 0; k < files.size(); ++k) {
    File* file = files[(start + k) % files.size()];
    auto lock = file->Lock();
    FileBlockAllocator& a = file->allocator();
    a.Tighten();
    if (a.NothingLeft()) continue;
    const std::size_t got = a.AllocHttpRun(out, max);
    if (got > 0) {
      ZLOG(log::kTrace, kGlobalModule, "AllocRun file=%u first=%u count=%zu", file->id(),
           out[out.size() - got]->index(), got);
      return got;
    }
  }
  return 0;
}

std::size_t GlobalBlockAllocator::CollectDone(std::vector<FileBlock*>& out, std::size_t max) {
  return CollectFromEachFile(out, max, &FileBlockAllocator::CollectDone);
}

std::size_t GlobalBlockAllocator::CollectFromEachFile(std::vector<FileBlock*>& out, std::size_t max,
                                                      CollectStep step) {
  const std::vector<File*> files = files_.Ordered();
  if (files.empty()) return 0;
  // Unlike AllocRun, each collection starts at a random file, and max shrinks by what earlier
  // files gave.
  const std::size_t start = RandomStart(files.size());
  std::size_t found = 0;
  for (std::size_t k = 0; k < files.size() && found < max; ++k) {
    File* file = files[(start + k) % files.size()];
    auto lock = file->Lock();
    file->allocator().Tighten();
    // step is called through a member pointer on the file's allocator, still under the file's lock
    // and right after Tighten.
    found += (file->allocator().*step)(out, max - found);
  }
  return found;
}

}  // namespace zelt
