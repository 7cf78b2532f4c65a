// The chunked body decoder both programs share. The first byte picks the
// rules (tolerant or exact framing, trailer or not, a digit bound), the
// second a bound on the body, the third the size of the reads. The body must
// come out the same however the bytes are split, stay within its bound, and
// decode again from a plain framing of what came out.
// fuzz-libs: kestra_codec
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/support/byte_reader.h"
#include "shared/codec/chunked_body.h"

namespace {

using kestra::codec::ChunkedDecoder;
using kestra::codec::ChunkedRules;
using kestra::fuzz::Require;

struct Outcome {
  ChunkedDecoder::State state;
  std::string body;
  std::size_t used = 0;
};

Outcome Decode(const ChunkedRules& rules, std::string_view in, std::size_t piece) {
  ChunkedDecoder decoder(rules);
  Outcome out;
  auto sink = [&out](const char* data, std::size_t size) {
    Require(size > 0);
    out.body.append(data, size);
    return true;
  };
  while (out.used < in.size() && decoder.state() == ChunkedDecoder::State::kBody) {
    const std::size_t size = std::min(piece, in.size() - out.used);
    const std::size_t used = decoder.Feed(in.data() + out.used, size, sink);
    Require(used <= size);
    out.used += used;
    if (decoder.state() == ChunkedDecoder::State::kBody) Require(used == size);
  }
  out.state = decoder.state();
  Require(decoder.body_bytes() == out.body.size());
  Require(out.body.size() <= rules.max_body);
  if (out.state == ChunkedDecoder::State::kError) Require(!decoder.error().empty());
  // Nothing more is taken once the body has ended.
  if (out.state != ChunkedDecoder::State::kBody) Require(decoder.Feed("0\r\n\r\n", 5, sink) == 0);
  return out;
}

std::string PlainFraming(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return body.empty() ? "0\r\n\r\n" : std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestra::fuzz::ByteReader reader(data, size);
  const std::uint8_t pick = reader.Byte();
  ChunkedRules rules;
  rules.tolerant = (pick & 1) != 0;
  rules.read_trailer = (pick & 2) != 0;
  rules.max_size_digits = (pick & 4) != 0 ? 8 : 0;
  rules.max_size_line = (pick & 8) != 0 ? 16 : 1024;
  rules.max_trailer = (pick & 16) != 0 ? 32 : 64 * 1024;
  rules.max_body = (std::uint64_t{reader.Byte()} << 8) + 255;
  const std::size_t piece = 1 + reader.Byte() % 64;
  const std::string_view in = reader.Rest();

  const Outcome whole = Decode(rules, in, in.size() + 1);
  const Outcome split = Decode(rules, in, piece);
  Require(whole.state == split.state);
  Require(whole.used == split.used);
  Require(whole.body == split.body);

  if (whole.state == ChunkedDecoder::State::kDone) {
    const Outcome again = Decode(rules, PlainFraming(whole.body), piece);
    Require(again.state == ChunkedDecoder::State::kDone);
    Require(again.body == whole.body);
  }
  return 0;
}
