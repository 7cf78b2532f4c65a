// The crash message and the crash file's name, the same on every system.
// Used inside the crash handlers, which format into fixed buffers and
// allocate nothing.
#pragma once

#include <cstddef>

#include "platform/crash.h"

namespace platform::crash {

inline constexpr const char* kMessageFormat =
    "非常遗憾的通知您，程序内部发生了不可挽回的错误。\n幸运的是这个错误已经被记录到\n\t%s%s\n文件里。\n"
    "非常希望你能将此文件，连同以下的错误代码，\nEmail 给技术人员，让我们可以重现您碰到的问题，着手解决。\n\n"
    "Exception Code: %X, at address %p";
inline constexpr const char* kShortFormat = "Exception Code: %X, at address %p";

// Bytes a crash file's name adds to its directory, at most.
inline constexpr std::size_t kNameBytes = 64;

// directory + the crash file's name with the digit, into out; false when it
// does not fit. Allocates nothing.
bool FormatCrashPath(char* out, std::size_t size, const char* directory, int version, const Stamp& stamp,
                     char digit);

}  // namespace platform::crash
