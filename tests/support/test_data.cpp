/*
 * Produces bytes from an xorshift generator whose starting state mixes in the seed, keeping the
 * low byte of each step.
 */
#include "tests/support/test_data.h"

namespace kestra::test {

std::string Content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  if (x == 0) x = 1;  // xorshift stays at zero
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace kestra::test
