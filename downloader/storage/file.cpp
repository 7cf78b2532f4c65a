/*
 * Keeps one target file: one FileBlock per seed part, a write back-end sized to the seed, and the
 * counters that track what is on disk. Write passes incoming bytes to every block they overlap. A
 * block that completes and matches its MD5 is queued on the back-end with its index as the tag.
 * OnWriteComplete then marks it Written, counts it, adds its part to the completed set, advances
 * the written prefix, and reopens the file read-only once every byte is on disk. RestoreCompleted
 * and VerifyBlockOnDisk reach Written without writing, through BlockFoundWritten. The recursive
 * file lock guards the back-end and these counters, while the have bitmap has a mutex of its own.
 */
#include "downloader/storage/file.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "downloader/framework/log.h"
#include "downloader/storage/file_system.h"
#include "platform/block_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/invariant.h"
#include "shared/protocol/protocol.h"
#include "shared/signing/digest.h"

namespace zelt {

namespace proto = kestra::protocol;

namespace {

constexpr const char* kModule = "File";
// The scan hashes a block in pieces of this size, so a huge part never
// needs a buffer of its own size.
constexpr std::uint32_t kScanChunk = 1u << 20;

// The allocator gets raw pointers while blocks_ keeps ownership; blocks_ is not changed after
// construction in this file, so the pointers stay valid for the File's life.
std::vector<FileBlock*> Pointers(const std::vector<std::unique_ptr<FileBlock>>& blocks) {
  std::vector<FileBlock*> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(b.get());
  return out;
}

}  // namespace

// path_ joins download_dir and the name with no separator added, so download_dir must already end
// with one.
File::File(FileSystem& owner, const FileEntry& entry, const std::string& download_dir)
    : owner_(owner),
      id_(entry.id),
      name_(entry.name),
      path_(download_dir + entry.name),
      size_(entry.size),
      md5_(entry.md5) {
  // An empty file still gets one block, of length 0 at offset 0, so the have bitmap, the completed
  // set and the prefix have something to report. The FileBlock constructor makes a length-0 block
  // Written.
  if (entry.size == 0) {
    PartEntry empty;
    empty.id = entry.parts.empty() ? 0 : entry.parts.front().id;
    empty.md5 = Md5Of("", 0);
    blocks_.push_back(std::make_unique<FileBlock>(id_, 0, empty));
  } else {
    // Each block's index is its position in blocks_, which CheckInvariant checks. FindIndex's
    // binary search also needs the parts in ascending start order.
    blocks_.reserve(entry.parts.size());
    for (const PartEntry& part : entry.parts)
      blocks_.push_back(std::make_unique<FileBlock>(id_, static_cast<std::uint32_t>(blocks_.size()), part));
  }
  // Built only after blocks_ is complete, since it takes a snapshot of the block pointers.
  allocator_ = std::make_unique<FileBlockAllocator>(Pointers(blocks_));
  // An empty file counts as complete from the start. prefix_blocks_ moves past its block while
  // written_prefix_ stays 0, and completed_bytes_ (0) already equals size_.
  if (entry.size == 0) {
    completed_.Insert(blocks_.front()->part_id());
    SetHaveBit(0);
    prefix_blocks_ = 1;
  }
}

File::~File() { Close(); }

bool File::Open(int fsys, WriteFileThread& thread) {
  auto lock = Lock();
  // Checked before the back-end can create the file.
  existed_before_ = platform::fs::Exists(path_);
  backend_ = MakeFileBackend(fsys, thread, [this](const std::string& key, const std::string& value) {
    owner_.SendStatus(key, value);
  });
  backend_->SetCompletionCallback([this](std::uint64_t tag, int error) { OnWriteComplete(tag, error); });
  platform::MakeParentDirectories(path_);
  if (!backend_->Open(path_)) {
    const int code = backend_->LastError();
    ZLOG(log::kError, kModule, "Open file %s error, Error code: %u\n", path_.c_str(), static_cast<unsigned>(code));
    owner_.SendErrorStatus({{proto::kKeyErrorCode, std::to_string(static_cast<unsigned>(code))},
                            {proto::kKeyErrorFile, path_},
                            {proto::kKeyError, proto::kErrOpenFile}});
    backend_.reset();
    return false;
  }
  // A size that cannot be read counts as a failure. Otherwise the file is resized only when its
  // length differs from the seed size.
  auto on_disk = backend_->GetSize();
  if (!on_disk || *on_disk != size_) {
    if (!on_disk || !backend_->SetSize(size_)) {
      ZLOG(log::kError, kModule, "SetFileSize error");
      // The system's code tells a full disk (a file grown by writing zeros)
      // from any other refusal.
      owner_.SendErrorStatus({{proto::kKeyErrorCode, std::to_string(static_cast<unsigned>(backend_->LastError()))},
                              {proto::kKeyErrorFile, path_},
                              {proto::kKeyError, proto::kErrSetFileSize}});
      backend_->Close();
      backend_.reset();
      return false;
    }
    ZLOG(log::kInfo, kModule, "File %s, size cut down to %d", path_.c_str(), static_cast<int>(size_));
  }
  backend_->SetOption(1, false);
  backend_->SetOption(2, false);
  return true;
}

// The back-end is moved out under the lock but closed outside it. From that point every locked
// method sees backend_ as null and skips the disk.
void File::Close() {
  std::unique_ptr<IFile> backend;
  {
    auto lock = Lock();
    backend = std::move(backend_);
  }
  if (backend) backend->Close();
}

// upper_bound finds the first block that starts after offset, and the block before it is the
// candidate. With starts 0, 100, 200 and offset 150, it lands on index 2 and returns 1. It returns
// blocks_.size() only when offset lies before the first block. An offset past the end still yields
// the last index, which FindBlock rejects.
std::size_t File::FindIndex(std::uint32_t offset) const {
  // The last block starting at or before offset.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](std::uint32_t v, const std::unique_ptr<FileBlock>& b) { return v < b->start(); });
  return it == blocks_.begin() ? blocks_.size() : static_cast<std::size_t>(it - blocks_.begin()) - 1;
}

FileBlock* File::FindBlock(std::uint32_t offset) {
  const std::size_t i = FindIndex(offset);
  if (i >= blocks_.size()) return nullptr;
  FileBlock* b = blocks_[i].get();
  // Rejects empty blocks and offsets beyond the candidate's last byte.
  if (b->length() == 0 || offset > b->last()) return nullptr;
  return b;
}

File::WriteReport File::Write(const char* data, std::uint32_t offset, std::uint32_t length) {
  WriteReport report;
  // Empty data, an empty file and data starting at or past the end do nothing.
  if (length == 0 || size_ == 0 || offset >= size_) return report;
  // Clips to the last byte of the file, summing in 64 bits so the range cannot wrap. With size
  // 1000, offset 900 and length 200: end = min(1099, 999) = 999 and clipped = 100.
  const std::uint32_t end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{offset} + length - 1, size_ - 1));
  const std::uint32_t clipped = end - offset + 1;
  std::size_t first = FindIndex(offset);
  const std::size_t last = FindIndex(end);
  // An offset before the first block's start still lets the scan begin at block 0.
  if (first >= blocks_.size()) first = 0;
  if (last >= blocks_.size()) return report;
  for (std::size_t i = first; i <= last; ++i) {
    FileBlock& block = *blocks_[i];
    const FileBlock::Accepted a = block.BufferAndVerify(data, offset, clipped);
    if (a.outside) {
      ZLOG(log::kWarning, kModule, "BufferAndVerify: block[%u, %u], data[%u, %u], write[%u, %u]", block.start(),
           block.length() == 0 ? block.start() : block.last(), offset, end, offset, end);
    }
    // a.bytes is negative when a block failed its MD5, which takes back the bytes counted for it
    // earlier.
    if (a.bytes != 0) owner_.AddVerified(a.bytes);
    if (a.md5_failed) {
      ++report.md5_failed;
      if (a.md5_failed_whole) ++report.md5_failed_whole;
    }
    if (a.verified) {
      ++report.verified;
      owner_.AddMatched(block.length());
      owner_.AnnounceBlock(*this, block.index());
      // Only the back-end call is under the file lock; the block's buffering used the block's own
      // mutex. The block index is the tag that comes back to OnWriteComplete.
      auto lock = Lock();
      ZLOG(log::kTrace, kModule, "Write file try %u[%u]", id_, block.index());
      if (backend_) {
        backend_->Write(block.verified_data(), block.length(), block.start(), block.index());
      } else {
        ZLOG(log::kError, kModule, "Write file error, code = %d. %u[%u]", 6, id_, block.index());
      }
    } else if (!a.outside) {
      ZLOG(log::kTrace, kModule, "block verify err res=%d %u[%u]", static_cast<int>(a.bytes), id_, block.index());
    }
  }
  // The cursors only move past blocks that completed; data that completed
  // none (most pieces of a block) leaves them as they are.
  if (report.verified == 0) return report;
  auto lock = Lock();
  allocator_->Tighten();
  // flushed_ makes the flush happen once, the first time the allocator reports nothing left after
  // a block completed.
  if (allocator_->NothingLeft() && !flushed_ && backend_) {
    flushed_ = true;
    backend_->Flush();
  }
  return report;
}

void File::OnWriteComplete(std::uint64_t block_index, int error) {
  // The tag is the block index given to the back-end in Write.
  FileBlock* b = block(static_cast<std::uint32_t>(block_index));
  if (b == nullptr) return;
  if (error != 0) {
    ZLOG(log::kError, kModule, "Write file error, code = %d. %u[%u]", error, id_, b->index());
    // The bytes still missing on disk go first: the controller weighs
    // "WriteFile" against them and the free space to tell a full disk from
    // a file held by another program.
    const IFileSystemService::ByteCounters c = owner_.Counters();
    const std::uint64_t missing = c.total > c.complete ? c.total - c.complete : 0;
    owner_.SendErrorStatus({{proto::kKeyIncompleteByte, std::to_string(missing)},
                            {proto::kKeyErrorCode, std::to_string(static_cast<long>(error))},
                            {proto::kKeyErrorFile, path_},
                            {proto::kKeyError, proto::kErrWriteFile}});
    return;  // the block stays Verified in memory
  }
  // A block that is not Verified, for example one already Written, is ignored, so a repeated
  // completion counts nothing twice.
  if (!b->MarkWritten()) return;
  ZLOG(log::kTrace, kModule, "Write file finish %u[%u], time = %d", id_, b->index(),
       static_cast<int>(platform::clock::TickCount()));
  // The written count moves with the prefix under the file lock: whoever sees
  // the bytes counted also sees them in the prefix.
  auto lock = Lock();
  completed_bytes_ += b->length();
  completed_.Insert(b->part_id());
  AdvanceWrittenPrefix();
  owner_.AddWritten(b->length());
  owner_.PartWritten(*this, b->part_id());
  // Happens once completed_bytes_ reaches size_. read_only_ keeps the reopen's result.
  if (completed_bytes_ == size_ && backend_ && !read_only_) {
    read_only_ = backend_->ReopenReadOnly();
  }
}

bool File::Read(char* buffer, std::uint32_t length, std::uint32_t offset) {
  // Walks block by block. With blocks [0, 99] and [100, 199], reading 20 bytes at 90 takes 10
  // bytes from block 0, then 10 from block 1 at offset 100.
  while (length > 0) {
    FileBlock* b = FindBlock(offset);
    if (b == nullptr) {
      ZLOG(log::kWarning, kModule, "File::Read out of range.");
      return false;
    }
    const std::uint32_t n = std::min<std::uint32_t>(length, b->last() - offset + 1);
    // A Verified block is copied from memory; if it turned Written meanwhile
    // its bytes are on disk.
    if (!b->CopyVerified(buffer, offset, n)) {
      if (b->state() != BlockState::kWritten) {
        ZLOG(log::kWarning, kModule, "File::Read this block has not yet downloaded");
        return false;
      }
      auto lock = Lock();
      if (!backend_ || !backend_->Read(buffer, n, offset)) return false;
    }
    buffer += n;
    offset += n;
    length -= n;
  }
  return true;
}

// Counts the block as both verified and written, because its bytes never passed through Write.
// Callers hold the file lock.
void File::BlockFoundWritten(FileBlock& block) {
  owner_.AddVerified(block.length());
  owner_.AddWritten(block.length());
  completed_bytes_ += block.length();
  completed_.Insert(block.part_id());
  AdvanceWrittenPrefix();
  owner_.AnnounceBlock(*this, block.index());
}

// With blocks of 100, 50 and 70 bytes where only the first two are Written, the prefix grows to
// 150 and stops at index 2. It resumes from there on a later call.
void File::AdvanceWrittenPrefix() {
  while (prefix_blocks_ < blocks_.size() && blocks_[prefix_blocks_]->state() == BlockState::kWritten) {
    written_prefix_ += blocks_[prefix_blocks_]->length();
    ++prefix_blocks_;
  }
}

void File::RestoreCompleted(const RangeSet& parts) {
  auto lock = Lock();
  for (auto& b : blocks_) {
    // Length-0 blocks are skipped; they were Written from construction.
    if (b->length() == 0 || !parts.Contains(b->part_id())) continue;
    if (b->MarkFoundWritten()) BlockFoundWritten(*b);
  }
  if (completed_bytes_ == size_ && backend_ && !read_only_) read_only_ = backend_->ReopenReadOnly();
}

bool File::VerifyBlockOnDisk(std::uint32_t index, std::vector<char>& scratch) {
  FileBlock* b = block(index);
  if (b == nullptr || b->length() == 0) return false;
  // The buffer grows to min(length, 1 MiB) and is never shrunk, so callers can reuse it across
  // blocks.
  if (scratch.size() < std::min(b->length(), kScanChunk)) scratch.resize(std::min(b->length(), kScanChunk));
  kestra::signing::Md5Stream stream;
  bool ok = stream.ok();
  // A 2.5 MiB block is read and hashed as 1 MiB, 1 MiB and 0.5 MiB. Any read or hash failure ends
  // the loop.
  for (std::uint32_t done = 0; ok && done < b->length();) {
    const std::uint32_t n = std::min(b->length() - done, kScanChunk);
    // The back-end's reads are positional and run beside each other.
    ok = backend_ && backend_->Read(scratch.data(), n, std::uint64_t{b->start()} + done) &&
         (stream.Add(scratch.data(), n), stream.ok());
    done += n;
  }
  const Md5Digest digest = ok ? stream.Finish() : Md5Digest{};
  // On a failed read or a mismatch, the block's state is left as it was.
  if (!ok || digest != b->md5()) return false;
  auto lock = Lock();
  // If the block became Verified or Written in the meantime, MarkFoundWritten refuses and nothing
  // is counted again, yet the call still reports a match.
  if (b->MarkFoundWritten()) BlockFoundWritten(*b);
  return true;
}

void File::SetHttpBegin(std::uint32_t location) {
  auto lock = Lock();
  allocator_->SetHttpBegin(location);
  ZLOG(log::kInfo, kModule, "File::SetHttpBegin file_id=%u http_begin=%u", id_, allocator_->begin());
}

std::uint64_t File::completed_bytes() {
  auto lock = Lock();
  return completed_bytes_;
}

std::uint64_t File::written_prefix() {
  auto lock = Lock();
  return written_prefix_;
}

RangeSet File::completed_parts() {
  auto lock = Lock();
  return completed_;
}

bool File::read_only() {
  auto lock = Lock();
  return read_only_;
}

void File::SetHaveBit(std::uint32_t index) {
  std::lock_guard<std::mutex> lock(have_mutex_);
  // Block i is bit i % 8 of byte i / 8, so index 10 sets bit 2 of byte 1. The vector grows as
  // needed.
  const std::size_t byte = index / 8;
  if (have_.size() <= byte) have_.resize(byte + 1, 0);
  have_[byte] = static_cast<std::uint8_t>(have_[byte] | (1u << (index % 8)));
}

std::vector<std::uint8_t> File::HaveBitmap() {
  std::lock_guard<std::mutex> lock(have_mutex_);
  return have_;
}

// Block i uses bits 2i % 8 and 2i % 8 + 1 of byte 2i / 8, so four blocks share a byte. Block 5 in
// state Written (3) ORs 0b00001100 into byte 1. Because bits are ORed in, out must start zeroed.
bool File::StateBitmap(std::uint8_t* out, std::size_t entries) {
  if (entries < blocks_.size()) return false;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const auto s = static_cast<std::uint8_t>(blocks_[i]->state());
    out[(2 * i) / 8] = static_cast<std::uint8_t>(out[(2 * i) / 8] | (s << ((2 * i) % 8)));
  }
  return true;
}

void File::AddPriority(const PrioritySegment& segment) {
  auto lock = Lock();
  priorities_.push_back(segment);
}

std::vector<File::PrioritySegment> File::priorities() {
  auto lock = Lock();
  return priorities_;
}

void File::CheckInvariant() const {
  auto lock = Lock();
  std::uint64_t expect_start = 0;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const FileBlock& b = *blocks_[i];
    KESTRA_INVARIANT(b.index() == i, "block index out of place");
    KESTRA_INVARIANT(b.start() == expect_start, "blocks do not tile the file");
    expect_start += b.length();
    if (b.state() == BlockState::kWritten) written += b.length();
    b.CheckInvariant();
  }
  KESTRA_INVARIANT(expect_start == size_, "blocks do not cover the file");
  // This is at least rather than equal because OnWriteComplete marks a block Written before it
  // takes the file lock to count it.
  KESTRA_INVARIANT(written >= completed_bytes_, "completed bytes above the written blocks");
  std::uint64_t prefix = 0;
  for (std::uint32_t i = 0; i < prefix_blocks_; ++i) {
    KESTRA_INVARIANT(blocks_[i]->state() == BlockState::kWritten, "written prefix over a block not on disk");
    prefix += blocks_[i]->length();
  }
  KESTRA_INVARIANT(prefix == written_prefix_, "written prefix and its blocks disagree");
  allocator_->CheckInvariant();
}

}  // namespace zelt
