// The one generator of test data: bytes that differ from offset to offset
// and from seed to seed, the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestra::test {

// size pseudo-random bytes of the given seed (a piece delivered at a wrong
// offset, or a file mixed up with another, never matches by chance).
std::string Content(std::size_t size, std::uint32_t seed);

}  // namespace kestra::test
