/*
 * Checks the bzip2 block splitter. Streams compressed with chosen flush points are fed to it in
 * pieces of several sizes, and the blocks it emits are checked for their count, for the combined
 * CRC, for decoding alone, and for being identical whatever the piece size. Malformed streams must
 * leave it failed. DecodeBzBlock must refuse a shortened or CRC-damaged block. ShiftLeftCopy is
 * checked against a bit-by-bit reference.
 */
#include "updater/patch/bz_block_splitter.h"

#include <gtest/gtest.h>

#include "tests/updater/patch/bz_stream_fixture.h"
#include "updater/patch/bz_block_pipeline.h"

namespace kestra::patch {
namespace {

using test::CompressWithCuts;
using test::RandomBytes;

// What one pass of the splitter leaves: its final state, the blocks it emitted and the stream CRC
// it read.
struct Split {
  BzBlockSplitter::State state = BzBlockSplitter::State::kHeader;
  std::vector<BzBlock> blocks;
  std::uint32_t combined = 0;
};

// Feeds consecutive slices of at most piece bytes, so 10 bytes in pieces of 4 go as 4, 4, 2.
// Finish comes before the state is read, so a stream cut short is judged there. An empty stream
// feeds nothing, and piece must be above zero for the loop to advance.
Split SplitInPieces(std::string_view stream, std::size_t piece) {
  BzBlockSplitter splitter;
  Split out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    splitter.Feed(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, n, &out.blocks);
  }
  splitter.Finish();
  out.state = splitter.state();
  out.combined = splitter.stored_combined_crc();
  return out;
}

// Rebuilds the stream CRC the bzip2 way: rotate left one bit, then XOR in the block CRC. CRCs 1
// and 2 give 0 then 1, then 1 rotated to 2, XOR 2, giving 0; no blocks give 0.
std::uint32_t Combine(const std::vector<BzBlock>& blocks) {
  std::uint32_t crc = 0;
  for (const BzBlock& b : blocks) crc = ((crc << 1) | (crc >> 31)) ^ b.stored_crc;
  return crc;
}

// Each stream is cut the same way whatever the pieces it arrives in; every
// block decodes alone, and the blocks together give the bytes back.
TEST(BzBlockSplitterTest, CutsStreamsIntoBlocksThatDecodeAlone) {
  // The random part does not shrink, so at level 1 it needs several blocks, while at level 9 all
  // of it fits in one.
  const std::string text = RandomBytes(250000, 7) + std::string(50000, 'a') + "end";
  struct Case {
    const char* name;
    std::string plain;
    std::vector<std::size_t> cuts;
    int level;
    std::size_t blocks;
  } cases[] = {
      {"empty", "", {}, 9, 0},
      {"one byte", "x", {}, 9, 1},
      {"one block", text, {}, 9, 1},
      {"level 1 fills blocks", text, {}, 1, 3},
      {"blocks ended by flushes", text, {1, 2, 1000, 99999, 200000, 299999}, 9, 7},
      {"long runs", std::string(2000000, 'z'), {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = CompressWithCuts(c.plain, c.cuts, c.level);
    const Split whole = SplitInPieces(stream, stream.size());
    // Later checks mean nothing unless the splitter reached the end.
    ASSERT_EQ(whole.state, BzBlockSplitter::State::kEnd);
    EXPECT_EQ(whole.blocks.size(), c.blocks);
    // For the empty case both sides are 0.
    EXPECT_EQ(Combine(whole.blocks), whole.combined);
    std::string decoded;
    // Each block decodes with no state carried over from the one before.
    for (const BzBlock& block : whole.blocks) {
      BzBytes bytes;
      ASSERT_TRUE(DecodeBzBlock(block, &bytes));
      decoded.append(reinterpret_cast<const char*>(bytes.data.get()), bytes.size);
    }
    EXPECT_TRUE(decoded == c.plain);
    // Pieces of 1 and 7 bytes split every header, magic and CRC across Feed calls; 4096 spans
    // block boundaries.
    for (std::size_t piece : {1u, 7u, 4096u}) {
      const Split pieces = SplitInPieces(stream, piece);
      EXPECT_EQ(pieces.state, whole.state);
      ASSERT_EQ(pieces.blocks.size(), whole.blocks.size());
      for (std::size_t i = 0; i < pieces.blocks.size(); ++i) {
        EXPECT_EQ(pieces.blocks[i].stored_crc, whole.blocks[i].stored_crc);
        EXPECT_TRUE(pieces.blocks[i].stream == whole.blocks[i].stream);
      }
    }
  }
}

TEST(BzBlockSplitterTest, RefusesWhatIsNoStream) {
  const std::string good = CompressWithCuts("some bytes", {});
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"nothing", ""},
      {"short", "BZh9"},
      {"no magic letters", "BZx9" + good.substr(4)},
      {"level 0", "BZh0" + good.substr(4)},
      {"no block magic after the header", "BZh9" + std::string(20, '\x55')},
      {"cut before the end marker", good.substr(0, good.size() - 12)},
      {"cut inside the stream CRC", good.substr(0, good.size() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 3 split even the four header bytes across two calls.
    EXPECT_EQ(SplitInPieces(c.stream, 3).state, BzBlockSplitter::State::kFailed);
  }
}

// A block cut at a chance magic inside its data does not decode: the cut is
// refused by the decoder, not taken as a block.
TEST(BzBlockSplitterTest, ShortenedBlockDoesNotDecode) {
  const std::string stream = CompressWithCuts(RandomBytes(50000, 3), {});
  Split split = SplitInPieces(stream, stream.size());
  ASSERT_EQ(split.blocks.size(), 1u);
  BzBlock shortened = split.blocks[0];
  // Drops ten bytes from the middle of the block, as a cut at a magic found inside the data would.
  shortened.stream.erase(shortened.stream.begin() + 2000, shortened.stream.begin() + 2010);
  BzBytes bytes;
  EXPECT_FALSE(DecodeBzBlock(shortened, &bytes));
  BzBlock wrong_crc = split.blocks[0];
  wrong_crc.stream[8] ^= 1;  // inside the stored block CRC
  EXPECT_FALSE(DecodeBzBlock(wrong_crc, &bytes));
}

// The word-wide shifted copy gives the same bytes as taking the bits one by
// one, for every shift and for lengths around the word size.
TEST(BzBlockSplitterTest, ShiftedCopyMatchesBitByBit) {
  const std::string random = RandomBytes(80, 11);
  const auto* src = reinterpret_cast<const std::uint8_t*>(random.data());
  for (unsigned shift = 1; shift < 8; ++shift) {
    // Counts around 8 and 16 cover partial and whole words. Count 79 with shift 7 reads up to bit
    // 8*78+7+7 = 638, which is in byte 79, the last of the 80.
    for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 79u}) {
      SCOPED_TRACE("shift " + std::to_string(shift) + ", count " + std::to_string(count));
      std::vector<std::uint8_t> want(count);
      for (std::size_t i = 0; i < count; ++i) {
        for (unsigned b = 0; b < 8; ++b) {
          const std::size_t bit = 8 * i + shift + b;
          // Takes bits most significant first from bit shift onward: for shift 3, want[0] is the
          // low five bits of src[0] followed by the top three of src[1].
          want[i] = static_cast<std::uint8_t>((want[i] << 1) | ((src[bit / 8] >> (7 - bit % 8)) & 1u));
        }
      }
      // One guard byte past the end shows the copy stays inside dst.
      std::vector<std::uint8_t> got(count + 1, 0xA5);
      ShiftLeftCopy(src, count, shift, got.data());
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count)), want);
      EXPECT_EQ(got[count], 0xA5);
    }
  }
}

}  // namespace
}  // namespace kestra::patch
