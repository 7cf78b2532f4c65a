/*
 * Produces one bzip2 stream from input written in pieces, with its blocks compressed on worker
 * threads. Write follows libbzip2's first run-length stage to find the exact byte where the
 * library would close a block. Submit queues each block under a sequence number, and a worker (or
 * the caller, when there are no workers) compresses it as a one-block stream. Drain takes finished
 * blocks strictly in that order, Emit splices each block's bits onto the output at any bit offset
 * and folds its CRC into the stream CRC, and Finish writes the last block, the end marker and that
 * CRC.
 */
#include "tools/pack/bz_parallel_writer.h"

#include <bzlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "updater/patch/bz_block_splitter.h"

namespace kestra::pack {

namespace {

// The 48-bit end-of-stream marker, written in two 24-bit halves because PutBits takes at most 32
// bits.
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr std::size_t kOutPiece = 1u << 20;

// The eight bytes as read from memory, first byte lowest.
std::uint64_t LittleEndian(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

std::uint32_t BitsAt(const std::string& s, std::uint64_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t bit = at + static_cast<std::uint64_t>(i);
    value = (value << 1) | ((static_cast<std::uint8_t>(s[bit / 8]) >> (7 - bit % 8)) & 1u);
  }
  return value;
}

// Compresses one block's input alone and finds the block's bits in the
// stream: after "BZh" and the level, up to the end marker, which carries the
// block's CRC again as the stream CRC (followed by zero padding).
void CompressBlock(const std::string& input, int level, std::string* stream, std::uint64_t* bits, std::uint32_t* crc, bool* ok) {
  *ok = false;
  // libbzip2's output bound: the input size plus 1% plus 600 bytes.
  unsigned size = static_cast<unsigned>(input.size() + input.size() / 100 + 600);
  stream->assign(size, '\0');
  if (BZ2_bzBuffToBuffCompress(stream->data(), &size, const_cast<char*>(input.data()),
                               static_cast<unsigned>(input.size()), level, 0, 30) != BZ_OK)
    return;
  stream->resize(size);
  if (size < 4 + 10 + 10) return;
  *crc = BitsAt(*stream, 32 + 48, 32);
  const std::uint64_t total = 8 * std::uint64_t{size};
  // The block CRC sits at bit 80, after the 32-bit header and the block's 48-bit magic. The stream
  // ends in 0 to 7 zero padding bits, so each width is tried until the end marker and a stream CRC
  // equal to the block CRC line up. For 800 bits with 3 padding bits, the marker starts at bit 717
  // and the block spans 685 bits from bit 32.
  for (int pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - static_cast<std::uint64_t>(pad);
    if (pad > 0 && BitsAt(*stream, end, pad) != 0) continue;
    const std::uint64_t magic =
        (std::uint64_t{BitsAt(*stream, end - 80, 24)} << 24) | BitsAt(*stream, end - 56, 24);
    if (magic == kEndMagic && BitsAt(*stream, end - 32, 32) == *crc) {
      *bits = end - 80 - 32;
      *ok = true;
      return;
    }
  }
}

}  // namespace

// block_max_ is libbzip2's symbol limit per block for the level, for example 899981 at level 9.
ParallelBzWriter::ParallelBzWriter(std::FILE* file, int level, unsigned threads)
    : file_(file), level_(level), block_max_(100000u * static_cast<unsigned>(level) - 19) {
  threads = std::max(1u, threads);
  // At most this many blocks may be submitted and not yet written before Write waits for the
  // oldest one.
  window_ = 2 * threads + 2;
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(&ParallelBzWriter::WorkLoop, this);
  } catch (const std::system_error&) {
    // Fewer threads than asked for; with none, Submit compresses in place.
  }
  out_.push_back('B');
  out_.push_back('Z');
  out_.push_back('h');
  out_.push_back(static_cast<char>('0' + level));
}

ParallelBzWriter::~ParallelBzWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ParallelBzWriter::WorkLoop() {
  for (;;) {
    std::pair<std::uint64_t, std::string> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Compression runs outside the lock. The result is filed under its sequence number, and the
    // notify wakes a Drain waiting for it.
    Compressed result;
    CompressBlock(job.second, level_, &result.stream, &result.bits, &result.crc, &result.ok);
    std::lock_guard<std::mutex> lock(mutex_);
    done_[job.first] = std::move(result);
    changed_.notify_all();
  }
}

void ParallelBzWriter::Submit(std::string block) {
  if (threads_.empty()) {
    Compressed result;
    CompressBlock(block, level_, &result.stream, &result.bits, &result.crc, &result.ok);
    std::lock_guard<std::mutex> lock(mutex_);
    done_[submitted_++] = std::move(result);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.emplace_back(submitted_++, std::move(block));
  changed_.notify_all();
}

bool ParallelBzWriter::Drain(bool wait) {
  for (;;) {
    Compressed block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Blocks go out only in sequence order. A Drain that finds the next block unfinished returns
      // true without writing. wait makes it block for that one block only, after which every block
      // already done follows.
      if (written_ == submitted_) return true;
      if (wait) changed_.wait(lock, [&] { return done_.count(written_) > 0; });
      auto it = done_.find(written_);
      if (it == done_.end()) return true;
      block = std::move(it->second);
      done_.erase(it);
      ++written_;
    }
    if (!Emit(block)) return false;
    wait = false;
  }
}

void ParallelBzWriter::PutBits(std::uint64_t value, int count) {
  acc_ = (acc_ << count) | (value & ((std::uint64_t{1} << count) - 1));
  acc_bits_ += count;
  while (acc_bits_ >= 8) {
    out_.push_back(static_cast<char>((acc_ >> (acc_bits_ - 8)) & 0xFF));
    acc_bits_ -= 8;
  }
}

bool ParallelBzWriter::FlushOut(bool all) {
  if (!all && out_.size() < kOutPiece) return true;
  if (!out_.empty() && std::fwrite(out_.data(), out_.size(), 1, file_) != 1) return false;
  out_.clear();
  return true;
}

bool ParallelBzWriter::Emit(const Compressed& block) {
  if (!block.ok) return false;
  // The block's bits start on a byte boundary of its own stream (byte 4).
  const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(block.stream.data()) + 4;
  const std::uint64_t whole = block.bits / 8;
  if (acc_bits_ == 0) {
    out_.append(reinterpret_cast<const char*>(src), whole);
  } else if (whole > 0) {
    // The pending bits go in front of the block's first byte; the block's
    // bytes then move right by as many places, and its last byte's low bits
    // become the pending bits.
    const unsigned used = static_cast<unsigned>(acc_bits_);
    const std::size_t at = out_.size();
    out_.resize(at + whole);
    auto* dst = reinterpret_cast<std::uint8_t*>(out_.data() + at);
    // With the 3 pending bits 101 and a first block byte 0xF0, this byte is 10111110 (0xBE).
    dst[0] = static_cast<std::uint8_t>((acc_ << (8 - used)) | (src[0] >> used));
    patch::ShiftLeftCopy(src, whole - 1, 8 - used, dst + 1);
    acc_ = src[whole - 1] & ((1u << used) - 1);
  }
  const int rest = static_cast<int>(block.bits % 8);
  if (rest > 0) PutBits(src[whole] >> (8 - rest), rest);
  // bzip2's stream CRC: the running value is rotated left by one bit, then XORed with each block's
  // CRC in order.
  combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ block.crc;
  return FlushOut(false);
}

bool ParallelBzWriter::Write(std::string_view bytes) {
  if (failed_) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (symbols_ >= block_max_) {
      // libbzip2 ends the block here; the pending run is not in it yet and
      // opens the next block.
      current_.append(bytes.data() + from, i - from);
      from = i;
      // symbols_ restarts at 0 while run_byte_ and run_length_ carry on, because the moved run is
      // counted in the next block when it ends.
      const std::size_t pending = std::min<std::size_t>(run_length_, current_.size());
      std::string next = current_.substr(current_.size() - pending);
      current_.resize(current_.size() - pending);
      Submit(std::move(current_));
      current_ = std::move(next);
      symbols_ = 0;
      std::uint64_t in_flight;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight = submitted_ - written_;
      }
      // Drain waits only when window_ blocks or more are in flight, which bounds the memory they
      // hold.
      if (!Drain(in_flight >= window_)) {
        failed_ = true;
        return false;
      }
    }
    // Eight bytes of which no two neighbours (nor the first and the pending
    // byte) are equal are eight symbols: most input takes this path.
    if (run_length_ == 1 && i + 8 <= bytes.size() && symbols_ + 8 <= block_max_) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      const std::uint64_t next = LittleEndian(word);
      // Lane k of diff is byte k XORed with the byte before it, with lane 0 compared against the
      // pending byte. The zero-byte test below gives 0 only when no lane is zero. In that case
      // each byte ends a one-byte run worth one symbol, and the eighth byte becomes the pending
      // run.
      const std::uint64_t diff = next ^ ((next << 8) | run_byte_);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      if (((diff - kOnes) & ~diff & (kOnes << 7)) == 0) {
        symbols_ += 8;
        run_byte_ = static_cast<std::uint32_t>(next >> 56);
        i += 7;
        continue;
      }
    }
    const std::uint32_t b = p[i];
    if (b != run_byte_ && run_length_ == 1) {
      ++symbols_;
      run_byte_ = b;
    } else if (b != run_byte_ || run_length_ == 255) {
      // An ended run counts as its length when below 4, and as 5 symbols (four bytes and a count)
      // from 4 to 255: "aaa" gives 3 and "aaaaaa" gives 5. A run_byte_ of 256 means no byte has
      // been seen yet.
      if (run_byte_ < 256) symbols_ += run_length_ < 4 ? run_length_ : 5;
      run_byte_ = b;
      run_length_ = 1;
    } else {
      ++run_length_;
    }
  }
  current_.append(bytes.data() + from, bytes.size() - from);
  return true;
}

bool ParallelBzWriter::Finish() {
  if (failed_) return false;
  // With no input at all, no block is submitted, and the stream holds only the header, the end
  // marker and a CRC of 0.
  if (!current_.empty()) Submit(std::move(current_));
  current_.clear();
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (written_ == submitted_) break;
    }
    if (!Drain(true)) {
      failed_ = true;
      return false;
    }
  }
  PutBits(kEndMagic >> 24, 24);
  PutBits(kEndMagic & 0xFFFFFF, 24);
  PutBits(combined_crc_, 32);
  if (acc_bits_ > 0) PutBits(0, 8 - acc_bits_);
  return FlushOut(true);
}

}  // namespace kestra::pack
