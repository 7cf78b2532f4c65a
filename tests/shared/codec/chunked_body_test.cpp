/*
 * Tests ChunkedDecoder, which decodes a chunked transfer body piece by piece as the bytes arrive.
 * Decode feeds it through Feed, which returns how many bytes it took and hands decoded data to a
 * sink callback; the decoder stays in kBody until it reaches kDone or kError, and error() then
 * names the cause. Each case runs at several piece sizes to show that the split never changes the
 * result. Further tests check every length bound and show that a sink that refuses ends the body.
 */
#include "shared/codec/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace kestra::codec {
namespace {

using State = ChunkedDecoder::State;

// used adds up what Feed reported as taken; for kDone it marks the end of the body, so bytes after
// it, such as "next", stay unread.
struct Outcome {
  State state = State::kBody;
  std::string body;
  std::size_t used = 0;
  std::string error;
};

// Feeds the wire in pieces of the given size, as a connection delivers it.
Outcome Decode(const ChunkedRules& rules, const std::string& wire, std::size_t piece) {
  ChunkedDecoder decoder(rules);
  Outcome out;
  // Feeding stops once the decoder leaves kBody, so nothing after the end is fed, or when the wire
  // runs out, which leaves a cut body in kBody.
  while (out.used < wire.size() && decoder.state() == State::kBody) {
    // The last piece may be shorter: a 24-byte wire with piece 5 goes in as 5, 5, 5, 5 and 4.
    std::size_t size = std::min(piece, wire.size() - out.used);
    // This sink accepts everything, so a stop here can only come from the decoder's own rules.
    out.used += decoder.Feed(wire.data() + out.used, size, [&out](const char* data, std::size_t n) {
      out.body.append(data, n);
      return true;
    });
  }
  out.state = decoder.state();
  out.error = decoder.error();
  return out;
}

// Default rules: CRLF only, no blanks, no trailer read, and 10 leading digits still accepted.
ChunkedRules Exact() { return ChunkedRules(); }

// Bare LF, blanks around the size, the trailer read up to its blank line, and at most 8 size
// digits, so 9 digits fail here while Exact takes 10.
ChunkedRules Tolerant() {
  ChunkedRules rules;
  rules.tolerant = true;
  rules.read_trailer = true;
  rules.max_size_digits = 8;
  return rules;
}

TEST(ChunkedDecoder, SameResultForEverySplit) {
  struct Case {
    const char* name;
    ChunkedRules rules;
    std::string wire;
    State state;
    std::string body;  // when kDone
    std::size_t used;  // when kDone: where the body ended
    const char* error;
  };
  // Worked ends: "two chunks" is 10 + 11 + 3 = 24 bytes, so Exact stops after "0\r\n" and leaves
  // the final CRLF; the tolerant trailer case is 11 + 12 + 2 = 25, leaving "next".
  const Case cases[] = {
      {"two chunks", Exact(), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", State::kDone, "hello world", 24, ""},
      {"exact ends with the last size line", Exact(), "3\r\nabc\r\n00;x\r\nTrailer: t\r\n", State::kDone, "abc", 14,
       ""},
      {"tolerant reads the trailer", Tolerant(), "3\r\nabc\r\n0\r\nTrailer: t\r\n\r\nnext", State::kDone, "abc", 25,
       ""},
      {"tolerant bare LF and blanks", Tolerant(), " 3 \r;x\nabc\n0\n \r\n", State::kDone, "abc", 16, ""},
      {"exact refuses bare LF", Exact(), "3\nabc\r\n0\r\n", State::kError, "", 0, "bad chunk size"},
      {"exact refuses blanks before a size", Exact(), " 3\r\nabc\r\n0\r\n", State::kError, "", 0, "bad chunk size"},
      {"exact refuses LF alone after data", Exact(), "3\r\nabc\n0\r\n", State::kError, "", 0, "bad chunk end"},
      {"exact leading zeros", Exact(), "0000000003\r\nabc\r\n0\r\n", State::kDone, "abc", 20, ""},
      {"tolerant digit bound", Tolerant(), "000000003\r\nabc\r\n0\r\n\r\n", State::kError, "", 0, "bad chunk size"},
      {"junk after the size", Tolerant(), "3x\r\nabc\r\n0\r\n\r\n", State::kError, "", 0, "bad chunk size"},
      {"no size", Exact(), ";x\r\nabc\r\n", State::kError, "", 0, "bad chunk size"},
      {"data runs past its size", Tolerant(), "3\r\nabcd\r\n0\r\n\r\n", State::kError, "", 0, "bad chunk end"},
      {"cut in the data", Tolerant(), "5\r\nhel", State::kBody, "", 0, ""},
      {"cut before the trailer's end", Tolerant(), "0\r\nX: 1\r\n", State::kBody, "", 0, ""},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 2 and 5 bytes cut lines and CRLFs in every place; the whole wire gives one
    // Feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      Outcome o = Decode(c.rules, c.wire, piece);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.error, c.error);
      // Body and end are only compared on success; a failing or cut wire has no defined end.
      if (c.state == State::kDone) {
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.used, c.used);
      }
    }
  }
}

TEST(ChunkedDecoder, BoundsEveryLength) {
  struct Case {
    const char* name;
    ChunkedRules rules;
    std::string wire;
    const char* error;
  };
  // The size line bound counts its CR: "5;12345\r" is 8 bytes and passes, while "5;123456\r" is 9
  // and fails.
  ChunkedRules short_lines = Tolerant();
  short_lines.max_size_line = 8;
  // Bodies add up across chunks: 5 + 5 = 10 exceeds 9, while 5 + 4 = 9 passes; a 22-digit size
  // also fails as too large.
  ChunkedRules small_body = Exact();
  small_body.max_body = 9;
  // "X-Long: 12345\r\n" is 15 bytes, more than the 10 allowed.
  ChunkedRules short_trailer = Tolerant();
  short_trailer.max_trailer = 10;
  const Case cases[] = {
      {"size line", short_lines, "5;123456\r\nhello\r\n", "chunk size line too long"},
      {"body", small_body, "5\r\nhello\r\n5\r\nhello\r\n0\r\n", "chunked body too large"},
      {"huge size", small_body, "FFFFFFFFFFFFFFFFFFFFFF\r\nx\r\n", "chunked body too large"},
      {"trailer", short_trailer, "0\r\nX-Long: 12345\r\n\r\n", "chunked trailer too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Decode(c.rules, c.wire, c.wire.size());
    EXPECT_EQ(o.state, State::kError);
    EXPECT_EQ(o.error, c.error);
  }
  // Up to the bound is fine: a line of 8 bytes with its CR, a body of 9.
  EXPECT_EQ(Decode(short_lines, "5;12345\r\nhello\r\n0\r\n\r\n", 64).state, State::kDone);
  EXPECT_EQ(Decode(small_body, "5\r\nhello\r\n4\r\nhell\r\n0\r\n", 64).state, State::kDone);
}

TEST(ChunkedDecoder, ASinkThatRefusesStopsTheBody) {
  ChunkedDecoder decoder(Tolerant());
  std::string got;
  const std::string wire = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";
  std::size_t used = decoder.Feed(wire.data(), wire.size(), [&got](const char* data, std::size_t n) {
    got.append(data, n);
    // Returns true after "hello" (5 bytes) and false after "world" (10), so the second chunk is
    // refused.
    return got.size() < 10;
  });
  EXPECT_EQ(decoder.state(), State::kError);
  EXPECT_EQ(decoder.error(), "stopped by sink");
  EXPECT_EQ(got, "helloworld");
  // 18 is "5\r\nhello\r\n" (10) plus "5\r\nworld" (8).
  EXPECT_EQ(used, 18u);  // the refused bytes count as consumed
  // Once in kError, Feed takes nothing more, even with no sink.
  EXPECT_EQ(decoder.Feed(wire.data() + used, wire.size() - used, nullptr), 0u);
}

}  // namespace
}  // namespace kestra::codec
