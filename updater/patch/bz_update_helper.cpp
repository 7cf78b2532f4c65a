#include "updater/patch/bz_update_helper.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "platform/file_stream.h"
#include "platform/fs.h"
#include "updater/patch/package_format.h"

namespace kestra::patch {

namespace {

// BZ2_bzRead takes an int count; longer reads go in pieces of this size.
constexpr std::uint64_t kMaxReadPiece = 1u << 30;

}  // namespace

BzUpdateHelper::BzUpdateHelper() {
  const unsigned cores = std::thread::hardware_concurrency();
  decode_threads_ = cores >= 2 ? cores : 0;
}

BzUpdateHelper::~BzUpdateHelper() {
  if (bz_ != nullptr) {
    int error = BZ_OK;
    BZ2_bzReadClose(&error, static_cast<BZFILE*>(bz_));
  }
  if (file_ != nullptr) std::fclose(file_);
}

void BzUpdateHelper::SetError(const char* format) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, display_name_.c_str());
  error_text_ = buffer;
}

bool BzUpdateHelper::Open(std::uint32_t expected_version, std::string_view display_name,
                          std::string_view path) {
  expected_version_ = expected_version;
  display_name_ = std::string(display_name);

  file_ = platform::fs::OpenReadStream(path);
  if (file_ == nullptr) {
    SetError("打开更新数据文件[%s]失败!\n请确认更新时游戏不在运行。");
    return false;
  }
  file_size_ = platform::fs::FileSize(path).value_or(0);
  std::uint8_t header[kPackageHeaderSize];
  if (std::fread(header, kPackageHeaderSize, 1, file_) != 1) {
    SetError("读取 %s 文件头信息失败");
    return false;
  }
  for (int i = 0; i < 3; ++i) header_[i] = ReadLe32(header + 4 * i);
  const std::string_view magic(reinterpret_cast<const char*>(header), 4);
  if (magic != kMagicDu1t && magic != kMagicZb1t) {
    SetError("%s 不是合法的更新文件");
    return false;
  }
  if (header_[1] != expected_version_) {
    SetError("%s 版本号不正确!");
    return false;
  }

  int error = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&error, file_, 0, 0, nullptr, 0);
  switch (error) {
    case BZ_OK:
      bz_ = bz;
      if (decode_threads_ > 0) {
        pipeline_ = std::make_unique<BzBlockPipeline>();
        if (!pipeline_->Start(path, kPackageHeaderSize, decode_threads_)) pipeline_.reset();
      }
      return true;
    case BZ_CONFIG_ERROR:
      SetError("%s BZ_CONFIG_ERROR!");
      break;
    case BZ_IO_ERROR:
      SetError("%s ferror(f) is nonzero!");
      break;
    case BZ_MEM_ERROR:
      SetError("%s 解压内存不足!");
      break;
    case BZ_PARAM_ERROR:
      SetError("%s BZ_PARAM_ERROR!");
      break;
    default:
      break;
  }
  if (bz != nullptr) {
    int ignored = BZ_OK;
    BZ2_bzReadClose(&ignored, bz);
  }
  return false;
}

std::uint64_t BzUpdateHelper::Read(std::uint8_t* buffer, std::uint64_t size, int* error) {
  *error = BZ_OK;
  std::uint64_t done = 0;
  do {
    const int piece = static_cast<int>(std::min(size - done, kMaxReadPiece));
    const int got = BZ2_bzRead(error, static_cast<BZFILE*>(bz_), buffer + done, piece);
    if (got > 0) done += static_cast<std::uint64_t>(got);
    if (*error != BZ_OK) break;
  } while (done < size);
  return done;
}

bool BzUpdateHelper::Reserve(std::uint64_t size, std::uint64_t keep) {
  if (size <= buffer_size_) return true;
  // Not zero-filled: every byte handed out is read first, and untouched pages
  // of a large buffer cost no memory.
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
  if (!grown) return false;
  if (keep > 0) std::memcpy(grown.get(), buffer_.get(), keep);
  buffer_ = std::move(grown);
  buffer_size_ = size;
  return true;
}

std::uint64_t BzUpdateHelper::file_position() const {
  // Decoding in parallel reads the file through the pipeline's own handle.
  if (pipeline_ != nullptr) return pipeline_->FilePosition();
  if (file_ == nullptr) return 0;
  const long position = std::ftell(file_);
  return position < 0 ? 0 : static_cast<std::uint64_t>(position);
}

const std::uint8_t* BzUpdateHelper::ReadSection() {
  if (pipeline_ != nullptr) return ReadSectionParallel();
  return ReadSectionPlain();
}

BzBlockPipeline::Item BzUpdateHelper::TakeItem() {
  if (peeked_) {
    BzBlockPipeline::Item item = std::move(*peeked_);
    peeked_.reset();
    return item;
  }
  return pipeline_->Next();
}

const BzBlockPipeline::Item& BzUpdateHelper::PeekItem() {
  if (!peeked_) peeked_ = pipeline_->Next();
  return *peeked_;
}

BzUpdateHelper::Fetched BzUpdateHelper::Fetch(std::uint8_t* out, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    if (block_pos_ == block_.size) {
      BzBlockPipeline::Item item = TakeItem();
      if (item.kind == BzBlockPipeline::Kind::kEnd) return Fetched::kEnded;
      if (item.kind != BzBlockPipeline::Kind::kBlock) return Fetched::kUnsure;
      block_ = std::move(item.bytes);
      block_pos_ = 0;
    }
    const std::uint64_t piece = std::min<std::uint64_t>(size - done, block_.size - block_pos_);
    std::memcpy(out + done, block_.data.get() + block_pos_, piece);
    done += piece;
    block_pos_ += piece;
    // A block read to its end is let go before the wait for the next one:
    // a block can decode to tens of megabytes.
    if (block_pos_ == block_.size) {
      block_ = BzBytes{};
      block_pos_ = 0;
    }
  }
  // A read that ends exactly where a block ends makes the library decode
  // the next block (or the end marker) in the same call, and fail there if
  // it is bad: only a good next block keeps this read certain.
  if (block_pos_ == block_.size && PeekItem().kind != BzBlockPipeline::Kind::kBlock)
    return Fetched::kUnsure;
  return Fetched::kOk;
}

const std::uint8_t* BzUpdateHelper::FallBack(std::uint64_t section_start) {
  pipeline_.reset();
  peeked_.reset();
  block_ = BzBytes{};
  block_pos_ = 0;
  // Everything before the section was handed out already and decodes
  // without error; the library's reader has to stand at the same place.
  constexpr std::uint64_t kSkipPiece = 1u << 20;
  std::unique_ptr<std::uint8_t[]> scratch(
      new (std::nothrow) std::uint8_t[std::min(section_start, kSkipPiece) + 1]);
  if (!scratch) {
    error_text_ = "内存不足, 读取UpdateSec头出错";
    return nullptr;
  }
  for (std::uint64_t left = section_start; left > 0;) {
    const std::uint64_t piece = std::min(left, kSkipPiece);
    int error = BZ_OK;
    if (Read(scratch.get(), piece, &error) != piece || error != BZ_OK) {
      error_text_ = "读取UpdateSec头出错";
      return nullptr;
    }
    left -= piece;
  }
  return ReadSectionPlain();
}

const std::uint8_t* BzUpdateHelper::ReadSectionParallel() {
  const std::uint64_t start = consumed_;
  if (!Reserve(kSectionFixedSize, 0)) {
    error_text_ = "内存不足, 读取UpdateSec头出错";
    return nullptr;
  }
  std::memset(buffer_.get(), 0, kSectionFixedSize);
  Fetched got = Fetch(buffer_.get(), kSectionHeadReadSize);
  if (got == Fetched::kEnded) {
    end_flag_ = true;
    return nullptr;
  }
  if (got != Fetched::kOk) return FallBack(start);

  // The refusals below depend on the bytes alone, which are certain now.
  const std::uint32_t name_length = ReadLe32(buffer_.get() + 8);
  if (name_length > kMaxSectionNameLength ||
      !Reserve(kSectionFixedSize + std::uint64_t{name_length}, kSectionHeadReadSize)) {
    error_text_ = "内存不足, 读取UpdateSec 长度出错";
    return nullptr;
  }
  if (Fetch(buffer_.get() + kSectionHeadReadSize, std::uint64_t{name_length} + 3) != Fetched::kOk)
    return FallBack(start);

  const std::uint64_t head = kSectionFixedSize + std::uint64_t{name_length};
  const std::uint32_t data_length = ReadLe32(buffer_.get() + 12 + name_length);
  if (data_length > max_data_length_ || !Reserve(head + data_length, head)) {
    error_text_ = "内存不足, 读取UpdateSec Data出错";
    return nullptr;
  }
  if (data_length > 0 && Fetch(buffer_.get() + head, data_length) != Fetched::kOk)
    return FallBack(start);
  consumed_ = start + head + data_length;
  return buffer_.get();
}

const std::uint8_t* BzUpdateHelper::ReadSectionPlain() {
  if (bz_ == nullptr) {
    error_text_ = "读取UpdateSec头出错";
    return nullptr;
  }
  // A zeroed head for every section; the previous record is given up. The
  // memory itself is kept for the next record (the largest section decides
  // the peak either way, and pages already in use need no new faults).
  if (!Reserve(kSectionFixedSize, 0)) {
    error_text_ = "内存不足, 读取UpdateSec头出错";
    return nullptr;
  }
  std::memset(buffer_.get(), 0, kSectionFixedSize);

  int error = BZ_OK;
  std::uint64_t count = Read(buffer_.get(), kSectionHeadReadSize, &error);
  if (error == BZ_STREAM_END) {
    end_flag_ = true;
    return nullptr;
  }
  if (error != BZ_OK || count != kSectionHeadReadSize) {
    error_text_ = error == BZ_MEM_ERROR ? "内存不足, 读取UpdateSec头出错" : "读取UpdateSec头出错";
    return nullptr;
  }

  const std::uint32_t name_length = ReadLe32(buffer_.get() + 8);
  if (name_length > kMaxSectionNameLength ||
      !Reserve(kSectionFixedSize + std::uint64_t{name_length}, kSectionHeadReadSize)) {
    error_text_ = "内存不足, 读取UpdateSec 长度出错";
    return nullptr;
  }
  const std::uint64_t rest = std::uint64_t{name_length} + 3;
  count = Read(buffer_.get() + kSectionHeadReadSize, rest, &error);
  if (error != BZ_OK || count != rest) {
    error_text_ = error == BZ_MEM_ERROR ? "内存不足, 读取UpdateSec 长度出错" : "读取UpdateSec 长度出错";
    return nullptr;
  }

  const std::uint64_t head = kSectionFixedSize + std::uint64_t{name_length};
  const std::uint32_t data_length = ReadLe32(buffer_.get() + 12 + name_length);
  if (data_length > max_data_length_ || !Reserve(head + data_length, head)) {
    error_text_ = "内存不足, 读取UpdateSec Data出错";
    return nullptr;
  }
  count = data_length == 0 ? 0 : Read(buffer_.get() + head, data_length, &error);
  if (count != data_length) {
    error_text_ = error == BZ_MEM_ERROR ? "内存不足, 读取UpdateSec Data出错" : "读取UpdateSec Data出错";
    return nullptr;
  }
  // The error of the data read is not examined: a stream end reported with
  // the last data bytes still yields the record.
  return buffer_.get();
}

}  // namespace kestra::patch
