// Seeds: bzip2 streams written by libbzip2, of one block, of several blocks
// ended by flushes, and of none; the first byte picks the piece size.
// fuzz-libs: BZip2::BZip2
#include <bzlib.h>

#include <string>
#include <vector>

#include "fuzz/support/seed_writer.h"

namespace {

// Compresses plain with a flush at each cut offset, so each cut ends a bzip2 block, then finishes
// the stream. The cuts must ascend and not pass plain.size(). An init failure returns an empty
// string.
std::string Compress(const std::string& plain, const std::vector<std::size_t>& cuts, int level) {
  bz_stream s{};
  // Arguments are block size level, verbosity 0 and work factor 30.
  if (BZ2_bzCompressInit(&s, level, 0, 30) != BZ_OK) return {};
  std::string out;
  char buffer[1 << 14];
  std::size_t pos = 0;
  auto step = [&](std::size_t upto, int action) {
    s.next_in = const_cast<char*>(plain.data() + pos);
    s.avail_in = static_cast<unsigned>(upto - pos);
    for (;;) {
      s.next_out = buffer;
      s.avail_out = sizeof buffer;
      const int r = BZ2_bzCompress(&s, action);
      out.append(buffer, sizeof buffer - s.avail_out);
      // A flush is complete when BZ2_bzCompress returns BZ_RUN_OK, and a finish when it returns
      // BZ_STREAM_END. A negative result is an error, which also stops the loop.
      if (r < 0 || (action == BZ_FLUSH && r == BZ_RUN_OK) ||
          (action == BZ_FINISH && r == BZ_STREAM_END))
        break;
    }
    pos = upto;
  };
  for (std::size_t cut : cuts) step(cut, BZ_FLUSH);
  step(plain.size(), BZ_FINISH);
  BZ2_bzCompressEnd(&s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // The leading byte picks the piece size as 1 + byte % 64: 0x05 gives 6, 0x10 gives 17, 0x03
  // gives 4 and 0x20 gives 33.
  kestra::fuzz::WriteSeed(dir, "empty", "\x05" + Compress("", {}, 9));
  kestra::fuzz::WriteSeed(dir, "one_block", "\x10" + Compress(text, {}, 9));
  kestra::fuzz::WriteSeed(dir, "three_blocks", "\x03" + Compress(text, {100, 5000}, 1));
  kestra::fuzz::WriteSeed(dir, "runs", "\x20" + Compress(std::string(3000, 'r'), {1500}, 9));
  return 0;
}
