/*
 * Checks HexDigitValue, which maps one character to 0 to 15 or -1, and ReadHex, which reads the
 * hex digits at the start of text and returns how many there were and their value, held at a cap.
 */
#include "shared/codec/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace kestra::codec {
namespace {

TEST(Hex, DigitValues) {
  const std::string digits = "0123456789abcdefABCDEF";
  // Upper and lower case letters give the same values.
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
  // The characters on each side of the digit and letter ranges, plus high bytes and NUL, are all
  // rejected.
  for (char c : {'g', 'G', '/', ':', '@', '`', 'x', ' ', '\r', '\n', '-', '+', '\x80', '\xff', '\0'})
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(Hex, NumbersAtTheStartOfText) {
  struct Case {
    std::string text;
    std::uint64_t cap;
    std::size_t digits;
    std::uint64_t value;
  } cases[] = {
      {"", ~0ull, 0, 0},
      {"x1", ~0ull, 0, 0},
      {"1a;ext", ~0ull, 2, 0x1a},
      {"00000000000000000000ff", ~0ull, 22, 0xff},
      {"FFFFFFFFFFFFFFFF", ~0ull, 16, ~0ull},
      {"10000000000000000", ~0ull, 17, ~0ull},          // saturates
      {"100000000", 0xFFFFFFFFull, 9, 0xFFFFFFFFull},   // at the cap
      {"FFFFFFFF0", 0xFFFFFFFFull, 9, 0xFFFFFFFFull},
      {"ffffffff", 0xFFFFFFFFull, 8, 0xFFFFFFFFull},
      {"fffffffe", 0xFFFFFFFFull, 8, 0xFFFFFFFEull},
      {"5", 0, 1, 0},
  };
  // Digits keep counting after the value reaches the cap: "FFFFFFFF0" with cap 0xFFFFFFFF reports
  // 9 digits and the cap, and cap 0 turns "5" into 0.
  for (const Case& c : cases) {
    const HexNumber n = ReadHex(c.text, c.cap);
    EXPECT_EQ(n.digits, c.digits) << c.text;
    EXPECT_EQ(n.value, c.value) << c.text;
  }
}

}  // namespace
}  // namespace kestra::codec
