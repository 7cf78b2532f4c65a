// Cuts one bzip2 stream into its blocks without decoding them, so that the
// blocks can be decoded side by side. Each block comes out as a standalone
// one-block stream (the stream header, the block's bits moved to follow it,
// an end-of-stream marker carrying the block's own CRC as the stream CRC),
// which libbzip2 decodes and checks like any stream.
//
// Block starts are found by their 48-bit magic at any bit position; the
// magic can also occur by chance inside a block's data, so a cut is only a
// guess until the block decodes to its end exactly there. The splitter never
// decodes: the decoder's verdict settles each guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestra::patch {

inline constexpr std::uint64_t kBzBlockMagic = 0x314159265359ull;
inline constexpr std::uint64_t kBzEndMagic = 0x177245385090ull;
// A real block is far shorter (900 000 symbols of at most 20 bits plus its
// tables); anything longer is not cut and ends the split.
inline constexpr std::size_t kMaxBzBlockBytes = 8u << 20;

struct BzBlock {
  std::uint32_t stored_crc = 0;    // the CRC the block header carries
  std::vector<std::uint8_t> stream;  // a standalone stream of this block alone
};

// dst[i] = the eight bits of src that start `shift` (1..7) bits into src[i],
// for i < count; reads src[0..count].
void ShiftLeftCopy(const std::uint8_t* src, std::uint64_t count, unsigned shift, std::uint8_t* dst);

class BzBlockSplitter {
 public:
  enum class State {
    kHeader,  // before the stream header and the first magic
    kBlocks,  // inside a block
    kEnd,     // the end-of-stream marker and its CRC were read
    kFailed,  // not a stream this splitter can cut (or cut off early)
  };

  // The next bytes of the stream (after the package header). Blocks found
  // complete are appended to out. Bytes after the end marker are ignored.
  void Feed(const std::uint8_t* data, std::size_t size, std::vector<BzBlock>* out);
  // The input ended: anything but a complete stream fails here.
  void Finish();

  State state() const { return state_; }
  // The stream CRC from the end marker (valid in kEnd).
  std::uint32_t stored_combined_crc() const { return combined_crc_; }
  int level() const { return level_; }

 private:
  // bits [at, at + count) of the stream, count <= 32; all must be held.
  std::uint32_t Bits(std::uint64_t at, int count) const;
  std::uint64_t HeldEndBit() const { return base_bit_ + 8 * held_.size(); }
  void EmitBlock(std::uint64_t end_bit, std::vector<BzBlock>* out);
  // Bits before upto_bit are no longer needed; Compact lets them go.
  void Drop(std::uint64_t upto_bit);
  void Compact();
  void Step(std::vector<BzBlock>* out);

  State state_ = State::kHeader;
  int level_ = 0;
  std::vector<std::uint8_t> held_;  // stream bytes from base_bit_ / 8 on
  std::uint64_t base_bit_ = 0;      // stream bit of held_[0] (a multiple of 8)
  std::uint64_t keep_from_bit_ = 0;  // held bits before this one are spent
  std::uint64_t scanned_bit_ = 0;   // stream bits already shifted into window_
  std::uint64_t window_ = 0;        // the last 64 scanned bits
  std::uint64_t block_start_ = 0;   // bit of the current block's magic
  std::uint64_t end_marker_ = 0;    // bit of the end marker, once seen
  bool end_seen_ = false;
  std::uint32_t combined_crc_ = 0;
};

}  // namespace kestra::patch
