// Cases that need what only the Linux side has. In the Windows build (run
// under Wine) such a case skips with the reason; on Linux it runs.
//
//   KESTRA_LINUX_ONLY(kStartsNginx);   at the top of the case or its SetUp
#pragma once

#include <gtest/gtest.h>

namespace kestra::test {

// nginx is one of the Linux side's servers: a Windows test program does not
// start it.
inline constexpr const char* kStartsNginx = "starts nginx, a Linux program, from inside the test";
// Windows has no per-process file size limit to make a write fail with.
inline constexpr const char* kNeedsFileSizeLimit = "needs a per-process file size limit, which Windows has not";

// True in the Windows build. Defined out of line, so that the compiler does
// not take the code after a skip for dead (and warn about what it then
// knows of the fixture's members).
bool SkipsLinuxOnlyCases();

}  // namespace kestra::test

#define KESTRA_LINUX_ONLY(why) \
  if (::kestra::test::SkipsLinuxOnlyCases()) GTEST_SKIP() << "Linux only: " << (why)
