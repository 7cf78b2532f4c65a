// Hexadecimal digits and numbers, as every reader of outside text in both
// programs decodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace kestra::codec {

// The value of one hex digit (either case); -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct HexNumber {
  std::size_t digits = 0;   // how many hex digits begin the text (0: no number)
  std::uint64_t value = 0;  // their value, or cap when it would be larger
};

// The hex digits at the start of text, however many there are, and their
// value saturated at cap.
constexpr HexNumber ReadHex(std::string_view text, std::uint64_t cap = std::numeric_limits<std::uint64_t>::max()) {
  HexNumber number;
  for (; number.digits < text.size(); ++number.digits) {
    const int digit = HexDigitValue(text[number.digits]);
    if (digit < 0) break;
    const auto d = static_cast<std::uint64_t>(digit);
    if (number.value > cap / 16) {
      number.value = cap;
    } else {
      number.value *= 16;
      number.value = d > cap - number.value ? cap : number.value + d;
    }
  }
  return number;
}

}  // namespace kestra::codec
