// bzip2 streams for the tests of the block decoder: made with libbzip2,
// with block ends placed at chosen offsets of the decoded bytes, and the bit
// positions of the markers in a stream.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestra::patch::test {

// One standard stream; every offset in cuts (ascending, inside plain) ends a
// block there (the library's flush does that).
inline std::string CompressWithCuts(std::string_view plain, const std::vector<std::size_t>& cuts,
                                    int level = 9) {
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, level, 0, 30) != BZ_OK) return {};
  std::string out;
  std::vector<char> buffer(1 << 16);
  std::size_t pos = 0;
  auto step = [&](std::size_t upto, int action) {
    s.next_in = const_cast<char*>(plain.data() + pos);
    s.avail_in = static_cast<unsigned>(upto - pos);
    for (;;) {
      s.next_out = buffer.data();
      s.avail_out = static_cast<unsigned>(buffer.size());
      const int r = BZ2_bzCompress(&s, action);
      out.append(buffer.data(), buffer.size() - s.avail_out);
      if (r < 0) return false;
      if (action == BZ_RUN && s.avail_in == 0) break;
      if (action == BZ_FLUSH && r == BZ_RUN_OK) break;
      if (action == BZ_FINISH && r == BZ_STREAM_END) break;
    }
    pos = upto;
    return true;
  };
  bool ok = true;
  for (std::size_t cut : cuts) ok = ok && step(cut, BZ_FLUSH);
  ok = ok && step(plain.size(), BZ_FINISH);
  BZ2_bzCompressEnd(&s);
  return ok ? out : std::string();
}

// Bit positions in stream of every block magic and of the end marker (last).
inline std::vector<std::uint64_t> MarkerBits(std::string_view stream) {
  std::vector<std::uint64_t> found;
  std::uint64_t window = 0;
  const std::uint64_t mask = (std::uint64_t{1} << 48) - 1;
  for (std::uint64_t bit = 0; bit < 8 * stream.size(); ++bit) {
    window = (window << 1) |
             ((static_cast<std::uint8_t>(stream[bit / 8]) >> (7 - bit % 8)) & 1u);
    if (bit + 1 < 48) continue;
    const std::uint64_t w = window & mask;
    if (w == 0x314159265359ull || w == 0x177245385090ull) found.push_back(bit + 1 - 48);
  }
  return found;
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace kestra::patch::test
