/*
 * Scans decimal and hexadecimal integers in the manner of sscanf, starting at a position in a
 * string view. Both scanners skip leading whitespace and one sign. They advance pos only when at
 * least one digit was read. They reduce the result to 32 bits as a C conversion to int would.
 */
#include "updater/config/scan.h"

#include <cstdint>

#include "shared/codec/hex.h"

namespace kestra::config {
namespace {

using codec::HexDigitValue;

// Blanks and a sign; returns whether the number is negative.
bool SkipPrefix(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && IsScanSpace(text[pos])) ++pos;
  // The sign is consumed even when no digit follows; callers work on a copy of pos, so a failed
  // scan leaves the caller's position untouched.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) return text[pos++] == '-';
  return false;
}

}  // namespace

bool IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool ScanDecimal(std::string_view text, std::size_t& pos, int& value) {
  std::size_t p = pos;
  bool negative = SkipPrefix(text, p);
  // kLimit is 2^63. Accumulation stops growing there, so a run of any length cannot overflow 64
  // bits; twenty nines settle at 2^63.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p, ++digits) {
    auto d = static_cast<std::uint64_t>(text[p] - '0');
    v = v > (kLimit - d) / 10 ? kLimit : v * 10 + d;
  }
  if (digits == 0) return false;
  std::int64_t signed_value;
  if (negative) {
    // Magnitudes at or beyond 2^63 clamp to the int64 extremes, as strtoll does.
    signed_value = v >= kLimit ? INT64_MIN : -static_cast<std::int64_t>(v);
  } else {
    signed_value = v >= kLimit ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  // Keeps the low 32 bits: "4294967297" gives 1, "3000000000" gives -1294967296, and "-1" gives
  // -1.
  value = static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(signed_value)));
  pos = p;
  return true;
}

bool ScanHex(std::string_view text, std::size_t& pos, int& value) {
  std::size_t p = pos;
  bool negative = SkipPrefix(text, p);
  // "0x" is skipped only when a hex digit follows it; "0xg" reads just the "0". The check p + 2 <
  // size keeps the index in range.
  if (p + 2 < text.size() && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X') &&
      HexDigitValue(text[p + 2]) >= 0) {
    p += 2;
  }
  // An unsigned conversion saturates.
  const codec::HexNumber number = codec::ReadHex(text.substr(p), 0xFFFFFFFFull);
  if (number.digits == 0) return false;
  p += number.digits;
  auto u = static_cast<std::uint32_t>(number.value);
  // Negation is done in unsigned arithmetic, so "-1" becomes 0xFFFFFFFF, which is -1 as an int.
  if (negative) u = 0u - u;
  value = static_cast<int>(u);
  pos = p;
  return true;
}

}  // namespace kestra::config
