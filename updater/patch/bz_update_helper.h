// Reader of one patch package: checks the header against the expected
// version, opens the bzip2 stream behind it and hands out the section records
// one at a time, front to back. It never writes. Every failure leaves a
// ready-made message (GBK, with the package's display name) in error_text.
//
// With more than one core the stream's blocks are decoded side by side
// (BzBlockPipeline). A section is handed out from there only when the
// library's own reader, reading the same sections, would certainly have
// returned it with the same bytes; at the first doubt the library's reader
// takes over at the start of that section (it decodes again up to there),
// so every failure and its message are exactly the library reader's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/patch/bz_block_pipeline.h"

namespace kestra::patch {

// Bounds of one section record. A section whose name or data is longer is
// refused with the memory variant of the read message, before anything is
// allocated for it.
inline constexpr std::uint32_t kMaxSectionNameLength = 4096;
inline constexpr std::uint32_t kMaxSectionDataLength = 2047u << 20;  // just under 2 GiB

class BzUpdateHelper {
 public:
  BzUpdateHelper();
  virtual ~BzUpdateHelper();
  BzUpdateHelper(const BzUpdateHelper&) = delete;
  BzUpdateHelper& operator=(const BzUpdateHelper&) = delete;

  // path: download directory + "/" + file name; display_name: the file name.
  bool Open(std::uint32_t expected_version, std::string_view display_name,
            std::string_view path);

  // The next complete section record (16 + N + D bytes), valid until the next
  // call; null at the end (end_flag set) or on a failure (error_text set).
  const std::uint8_t* ReadSection();

  bool end_flag() const { return end_flag_; }
  const std::string& error_text() const { return error_text_; }
  std::uint32_t header_magic() const { return header_[0]; }
  std::uint32_t header_version() const { return header_[1]; }
  std::uint32_t header_spare() const { return header_[2]; }
  // How far into the package file the reader is, and the file's size: what a
  // progress display shows (the sections are compressed, the file is not).
  std::uint64_t file_position() const;
  std::uint64_t file_size() const { return file_size_; }

  // Tests lower the data bound to check the refusal without large buffers.
  void set_max_data_length(std::uint32_t bytes) { max_data_length_ = bytes; }
  // Threads that decode blocks side by side; 0 reads with the library's
  // reader alone. Set before Open. Defaults to the number of cores when
  // there are at least two.
  void set_decode_threads(unsigned threads) { decode_threads_ = threads; }
  // True while sections still come from the blocks decoded side by side.
  bool decoding_in_parallel() const { return pipeline_ != nullptr; }

 private:
  // One BZ2_bzRead loop for up to size bytes; returns the count, sets *error.
  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t size, int* error);
  // The section buffer holds at least size bytes afterwards, keeping `keep`
  // bytes of its contents; false when the memory cannot be had.
  bool Reserve(std::uint64_t size, std::uint64_t keep);
  void SetError(const char* format);

  const std::uint8_t* ReadSectionPlain();
  const std::uint8_t* ReadSectionParallel();
  // How a read of the decoded blocks went.
  enum class Fetched {
    kOk,      // the bytes, and the library's reader would have read them too
    kEnded,   // the stream ended (correctly) inside the read
    kUnsure,  // anything else: the library's reader has to decide
  };
  Fetched Fetch(std::uint8_t* out, std::uint64_t size);
  BzBlockPipeline::Item TakeItem();
  const BzBlockPipeline::Item& PeekItem();
  // The library's reader takes over at decoded offset `section_start`.
  const std::uint8_t* FallBack(std::uint64_t section_start);

  std::uint32_t expected_version_ = 0;
  std::FILE* file_ = nullptr;
  std::uint64_t file_size_ = 0;
  void* bz_ = nullptr;  // BZFILE*
  std::uint32_t header_[3] = {0, 0, 0};
  std::string display_name_;
  std::string error_text_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t buffer_size_ = 0;
  bool end_flag_ = false;
  std::uint32_t max_data_length_ = kMaxSectionDataLength;

  unsigned decode_threads_ = 0;
  std::unique_ptr<BzBlockPipeline> pipeline_;
  BzBytes block_;  // the decoded block being read
  std::size_t block_pos_ = 0;
  std::optional<BzBlockPipeline::Item> peeked_;
  std::uint64_t consumed_ = 0;  // decoded bytes before the next section
};

}  // namespace kestra::patch
