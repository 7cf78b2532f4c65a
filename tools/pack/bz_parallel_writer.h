// Writes one standard bzip2 stream, compressing its blocks on several
// threads. The input is cut exactly where libbzip2 itself ends each block,
// every block is compressed alone, and the blocks' bits are joined into one
// stream with the stream CRC over them all: the bytes are those BZ2_bzWrite
// would write with the same level, and any bzip2 reader reads them whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestra::pack {

class ParallelBzWriter {
 public:
  // Writes to file from its current position; the caller closes it.
  ParallelBzWriter(std::FILE* file, int level, unsigned threads);
  ~ParallelBzWriter();  // stops the workers; an unfinished stream stays unfinished
  ParallelBzWriter(const ParallelBzWriter&) = delete;
  ParallelBzWriter& operator=(const ParallelBzWriter&) = delete;

  bool Write(std::string_view bytes);
  // The last block, the end marker and the stream CRC.
  bool Finish();

 private:
  struct Compressed {
    bool ok = false;
    std::string stream;     // a one-block stream made by libbzip2
    std::uint64_t bits = 0;  // the block's bits in it, from byte 4 on
    std::uint32_t crc = 0;
  };

  void Submit(std::string block);
  // Writes finished blocks in order; waits for the oldest when wait is set.
  bool Drain(bool wait);
  bool Emit(const Compressed& block);
  void PutBits(std::uint64_t value, int count);  // count <= 32
  bool FlushOut(bool all);
  void WorkLoop();

  std::FILE* file_;
  int level_;
  std::uint64_t window_;
  // libbzip2's first run-length stage, followed only to know where it ends a
  // block: symbols in the block, and the pending run (byte, length).
  std::uint32_t block_max_;
  std::uint32_t symbols_ = 0;
  std::uint32_t run_byte_ = 256;
  std::uint32_t run_length_ = 0;
  std::string current_;  // input of the block being filled

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::deque<std::pair<std::uint64_t, std::string>> jobs_;
  std::map<std::uint64_t, Compressed> done_;
  std::uint64_t submitted_ = 0;
  std::uint64_t written_ = 0;
  std::vector<std::thread> threads_;

  // The output: whole bytes wait in out_, the last bits in acc_.
  std::string out_;
  std::uint64_t acc_ = 0;
  int acc_bits_ = 0;
  std::uint32_t combined_crc_ = 0;
  bool failed_ = false;
};

}  // namespace kestra::pack
