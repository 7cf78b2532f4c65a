// Decodes one bzip2 stream on several threads and hands its blocks back in
// stream order. One thread reads the file and cuts the stream into blocks
// (BzBlockSplitter); a small pool decodes them with libbzip2, each block
// checked against its own CRC; the consumer takes them one by one and the
// stream CRC is checked over them all before the end is reported.
//
// Memory stays bounded whatever the stream: at most `window` blocks are cut
// and not yet taken by the consumer, and once the decoded blocks waiting for
// the consumer pass a budget, only the block it needs next is decoded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "updater/patch/bz_block_splitter.h"

namespace kestra::patch {

// A decoded block's bytes, without zero-filling the buffer first.
struct BzBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

// Decodes a standalone one-block stream; false on any error of the library
// (bad data, bad CRC, a cut that was not the block's real end).
bool DecodeBzBlock(const BzBlock& block, BzBytes* out);

class BzBlockPipeline {
 public:
  enum class Kind {
    kBlock,   // the next block, decoded and checked
    kEnd,     // the stream ended here and its CRC matches all blocks
    kBroken,  // anything else: a bad block, a cut-off or unreadable stream
  };
  struct Item {
    Kind kind = Kind::kBroken;
    BzBytes bytes;
  };

  BzBlockPipeline() = default;
  ~BzBlockPipeline();  // stops and joins every thread
  BzBlockPipeline(const BzBlockPipeline&) = delete;
  BzBlockPipeline& operator=(const BzBlockPipeline&) = delete;

  // Starts on the stream that begins `offset` bytes into the file at path.
  bool Start(std::string_view path, std::uint64_t offset, unsigned workers);

  // The next item in stream order; waits for it. After kEnd or kBroken every
  // further call answers kBroken.
  Item Next();

  // How far into the file the blocks handed out so far reach (at most one
  // read piece beyond their end): the progress of reading the package.
  std::uint64_t FilePosition() const { return file_position_; }

 private:
  struct Job {
    std::uint64_t seq = 0;
    BzBlock block;
    std::uint64_t file_end = 0;  // bytes of the file read when it was cut
  };
  struct Result {
    bool ok = false;
    std::uint32_t crc = 0;
    BzBytes bytes;
    std::uint64_t file_end = 0;
  };

  void ReadLoop(std::string path, std::uint64_t offset);
  void WorkLoop();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::vector<Job> jobs_;             // cut, waiting for a worker (front = oldest)
  std::map<std::uint64_t, Result> done_;
  std::uint64_t decoded_ahead_ = 0;   // bytes of the blocks in done_
  std::uint64_t cut_ = 0;             // blocks cut so far
  std::uint64_t taken_ = 0;           // blocks handed to the consumer
  std::uint64_t window_ = 0;
  // Set by the reader once the stream is over: how many blocks it had, and
  // whether it ended with an end marker (and which CRC that carried).
  bool reader_done_ = false;
  bool stream_ended_ = false;
  std::uint32_t stored_combined_crc_ = 0;
  // Consumer side.
  std::uint32_t combined_crc_ = 0;
  bool finished_ = false;
  std::uint64_t file_position_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kestra::patch
