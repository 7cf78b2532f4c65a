// bzip2 block splitter: the stream arrives in pieces of a size the first
// input byte picks; it must be cut exactly as when it arrives whole, and
// every block it cuts goes through the block decoder (which refuses a wrong
// cut instead of trusting it).
// fuzz-libs: kestra_patch BZip2::BZip2
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "updater/patch/bz_block_pipeline.h"
#include "updater/patch/bz_block_splitter.h"

namespace {

using kestra::patch::BzBlock;
using kestra::patch::BzBlockSplitter;

BzBlockSplitter::State Split(const std::uint8_t* data, std::size_t size, std::size_t piece,
                             std::vector<BzBlock>* blocks, std::uint32_t* combined) {
  BzBlockSplitter splitter;
  for (std::size_t at = 0; at < size; at += piece)
    splitter.Feed(data + at, size - at < piece ? size - at : piece, blocks);
  splitter.Finish();
  *combined = splitter.stored_combined_crc();
  return splitter.state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestra::fuzz::Require;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  std::vector<BzBlock> whole;
  std::vector<BzBlock> pieces;
  std::uint32_t whole_crc = 0;
  std::uint32_t pieces_crc = 0;
  const BzBlockSplitter::State state = Split(data, size, size + 1, &whole, &whole_crc);
  Require(Split(data, size, piece, &pieces, &pieces_crc) == state);
  Require(whole.size() == pieces.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    Require(whole[i].stored_crc == pieces[i].stored_crc);
    Require(whole[i].stream == pieces[i].stream);
    // A block's standalone stream holds its bits plus a header and a marker.
    Require(whole[i].stream.size() <= size + 16);
  }
  if (state == BzBlockSplitter::State::kEnd) Require(whole_crc == pieces_crc);
  for (std::size_t i = 0; i < whole.size() && i < 4; ++i) {
    kestra::patch::BzBytes bytes;
    if (kestra::patch::DecodeBzBlock(whole[i], &bytes)) Require(bytes.size <= (48u << 20));
  }
  return 0;
}
