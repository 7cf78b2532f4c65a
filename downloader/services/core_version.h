// The downloader core's version number: the "Version" it reports on the
// control channel, and part of the name of every crash file it writes.
#pragma once

#include <cstdint>

namespace zelt {

inline constexpr std::int32_t kCoreVersion = 27233;

}  // namespace zelt
