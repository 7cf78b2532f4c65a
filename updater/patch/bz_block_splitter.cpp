#include "updater/patch/bz_block_splitter.h"

#include <cstring>

namespace kestra::patch {

namespace {

constexpr std::uint64_t kMagicMask = (std::uint64_t{1} << 48) - 1;
// Magic, then the 32-bit CRC (of the block, or of the whole stream).
constexpr std::uint64_t kMarkerBits = 48 + 32;
// "BZh" and the level digit.
constexpr std::uint64_t kStreamHeaderBits = 32;

// Appends bits most significant first, as bzip2 packs them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>* out) : out_(out) {}
  void Put(std::uint32_t value, int count) {  // count <= 32
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((value >> i) & 1u));
      if (++used_ == 8) {
        out_->push_back(acc_);
        acc_ = 0;
        used_ = 0;
      }
    }
  }
  // Pads the last byte with zero bits.
  void Flush() {
    if (used_ > 0) out_->push_back(static_cast<std::uint8_t>(acc_ << (8 - used_)));
    used_ = 0;
    acc_ = 0;
  }

 private:
  std::vector<std::uint8_t>* out_;
  std::uint8_t acc_ = 0;
  int used_ = 0;
};

// For each value of window bits 8..15, the shifts k at which a magic ending
// in the newest byte could start: every candidate covers those eight bits,
// so most bytes are passed over after one look-up.
struct ShiftFilter {
  std::uint8_t shifts[256] = {};
  ShiftFilter() {
    for (std::uint64_t magic : {kBzBlockMagic, kBzEndMagic})
      for (int k = 0; k < 8; ++k) shifts[(magic >> (8 - k)) & 0xFF] |= static_cast<std::uint8_t>(1u << k);
  }
};
const ShiftFilter kShiftFilter;

std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

void StoreBigEndian64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// dst[i] = the eight bits of src starting `shift` (1..7) bits into src[i], for
// i < count; reads src[0..count]. Eight bytes per step: this copy runs over
// every byte of the stream.
void ShiftLeftCopy(const std::uint8_t* src, std::uint64_t count, unsigned shift, std::uint8_t* dst) {
  std::uint64_t i = 0;
  for (; i + 8 < count + 1; i += 8)
    StoreBigEndian64(dst + i, (LoadBigEndian64(src + i) << shift) | (src[i + 8] >> (8 - shift)));
  for (; i < count; ++i)
    dst[i] = static_cast<std::uint8_t>((src[i] << shift) | (src[i + 1] >> (8 - shift)));
}

std::uint32_t BzBlockSplitter::Bits(std::uint64_t at, int count) const {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t bit = at + static_cast<std::uint64_t>(i) - base_bit_;
    value = (value << 1) | ((held_[bit >> 3] >> (7 - (bit & 7))) & 1u);
  }
  return value;
}

void BzBlockSplitter::Drop(std::uint64_t upto_bit) { keep_from_bit_ = upto_bit; }

void BzBlockSplitter::Compact() {
  // Bytes before the kept bit go only once they are at least half of what is
  // held, so each byte is moved a bounded number of times.
  const std::uint64_t bytes = keep_from_bit_ / 8 - base_bit_ / 8;
  if (bytes == 0 || 2 * bytes < held_.size()) return;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(bytes));
  base_bit_ += 8 * bytes;
}

void BzBlockSplitter::EmitBlock(std::uint64_t end_bit, std::vector<BzBlock>* out) {
  const std::uint64_t start = block_start_;
  const std::uint64_t bits = end_bit - start;
  BzBlock block;
  block.stored_crc = Bits(start + 48, 32);
  std::vector<std::uint8_t>& s = block.stream;
  s.reserve(bits / 8 + 16);
  s.push_back('B');
  s.push_back('Z');
  s.push_back('h');
  s.push_back(static_cast<std::uint8_t>('0' + level_));
  // Whole bytes first, shifted into place; the header leaves s byte-aligned.
  const std::uint8_t* src = held_.data() + (start - base_bit_) / 8;
  const unsigned shift = static_cast<unsigned>(start % 8);
  const std::uint64_t whole = bits / 8;
  if (shift == 0) {
    s.insert(s.end(), src, src + whole);
  } else {
    const std::size_t at = s.size();
    s.resize(at + whole);
    ShiftLeftCopy(src, whole, shift, s.data() + at);
  }
  BitWriter tail(&s);
  tail.Put(Bits(start + 8 * whole, static_cast<int>(bits % 8)), static_cast<int>(bits % 8));
  tail.Put(static_cast<std::uint32_t>(kBzEndMagic >> 24), 24);
  tail.Put(static_cast<std::uint32_t>(kBzEndMagic & 0xFFFFFF), 24);
  // One block: the stream CRC is the block CRC rotated by zero places.
  tail.Put(block.stored_crc, 32);
  tail.Flush();
  out->push_back(std::move(block));
  Drop(end_bit);
}

void BzBlockSplitter::Step(std::vector<BzBlock>* out) {
  if (state_ == State::kHeader) {
    if (HeldEndBit() < kStreamHeaderBits + kMarkerBits) return;
    if (held_[0] != 'B' || held_[1] != 'Z' || held_[2] != 'h' || held_[3] < '1' || held_[3] > '9') {
      state_ = State::kFailed;
      return;
    }
    level_ = held_[3] - '0';
    const std::uint64_t magic =
        (std::uint64_t{Bits(kStreamHeaderBits, 24)} << 24) | Bits(kStreamHeaderBits + 24, 24);
    if (magic == kBzEndMagic) {
      combined_crc_ = Bits(kStreamHeaderBits + 48, 32);
      state_ = State::kEnd;
      return;
    }
    if (magic != kBzBlockMagic) {
      state_ = State::kFailed;
      return;
    }
    block_start_ = kStreamHeaderBits;
    scanned_bit_ = kStreamHeaderBits;
    window_ = 0;
    state_ = State::kBlocks;
  }
  if (state_ != State::kBlocks) return;

  const std::uint64_t held_end = HeldEndBit();
  while (!end_seen_ && scanned_bit_ < held_end) {
    window_ = (window_ << 8) | held_[(scanned_bit_ - base_bit_) / 8];
    scanned_bit_ += 8;
    const std::uint8_t shifts = kShiftFilter.shifts[(window_ >> 8) & 0xFF];
    if (shifts == 0) continue;
    // A magic ending inside this byte: earliest start first.
    for (int k = 7; k >= 0; --k) {
      if ((shifts & (1u << k)) == 0 || scanned_bit_ < 48 + static_cast<std::uint64_t>(k)) continue;
      const std::uint64_t start = scanned_bit_ - 48 - static_cast<std::uint64_t>(k);
      if (start < block_start_ + kMarkerBits) continue;
      const std::uint64_t w = (window_ >> k) & kMagicMask;
      if (w == kBzBlockMagic) {
        EmitBlock(start, out);
        block_start_ = start;
      } else if (w == kBzEndMagic) {
        EmitBlock(start, out);
        end_seen_ = true;
        end_marker_ = start;
        break;
      }
    }
  }
  if (!end_seen_ && scanned_bit_ - block_start_ > 8 * std::uint64_t{kMaxBzBlockBytes}) {
    state_ = State::kFailed;
    return;
  }
  if (end_seen_ && held_end >= end_marker_ + kMarkerBits) {
    combined_crc_ = Bits(end_marker_ + 48, 32);
    state_ = State::kEnd;
    held_.clear();
    held_.shrink_to_fit();
  }
}

void BzBlockSplitter::Feed(const std::uint8_t* data, std::size_t size, std::vector<BzBlock>* out) {
  if (state_ == State::kEnd || state_ == State::kFailed || size == 0) return;
  Compact();
  held_.insert(held_.end(), data, data + size);
  Step(out);
}

void BzBlockSplitter::Finish() {
  if (state_ != State::kEnd) state_ = State::kFailed;
}

}  // namespace kestra::patch
