// The frame decoder of packet handles: the input is fed in reads whose sizes
// come from its first byte; every message must respect the limit and every
// rejection must stick. Messages are assembled in a pool's buffers, which
// the sink leaves to the pool or keeps (the first byte says), as a link does;
// a large limit (the first byte's top bit) lets a message outgrow its start.
// fuzz-libs: kestra_dlnet
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>

#include "downloader/net/buffer_pool.h"
#include "downloader/net/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::uint32_t limit = 1 + data[1] * ((data[0] & 0x80) != 0 ? 1024u : 16u);
  const bool keep = (data[0] & 0x40) != 0;
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  const std::size_t n = size - 2;
  zelt::BufferPool pool;
  zelt::FrameDecoder decoder(limit);
  decoder.set_pool(&pool);
  std::string kept;
  bool ok = true;
  for (std::size_t pos = 0; pos < n; pos += piece) {
    std::size_t len = std::min(piece, n - pos);
    bool fed = decoder.Feed(bytes + pos, len, [&](std::string&& message) {
      if (message.empty() || message.size() > limit) __builtin_trap();
      if (keep) kept = std::move(message);
    });
    if (decoder.held_bytes() > limit) __builtin_trap();
    pool.CheckInvariant();
    if (!ok && fed) __builtin_trap();  // a rejected stream stays rejected
    ok = ok && fed;
    if (decoder.Wanted() > std::max<std::size_t>(limit, 12)) __builtin_trap();
  }
  // A message that is encoded and decoded again comes back unchanged.
  std::string message(bytes, std::min<std::size_t>(n, limit));
  if (!message.empty()) {
    zelt::FrameDecoder again(limit);
    again.set_pool(&pool);
    std::string wire = zelt::EncodeFrame(message);
    // Twice: the second time in the buffer the first left to the pool.
    for (int round = 0; round < 2; ++round) {
      std::string out;
      if (!again.Feed(wire.data(), wire.size(), [&](std::string&& m) { out = m; })) __builtin_trap();
      if (out != message) __builtin_trap();
    }
  }
  return 0;
}
