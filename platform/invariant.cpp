/*
 * Keeps each thread's chain of running invariant checks and prints that chain with a failed
 * condition before aborting.
 */
#include "platform/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace platform::invariant {

const Site*& CurrentSite() noexcept {
  // Being thread_local, checks on different threads never link into each other's chains.
  thread_local const Site* site = nullptr;
  return site;
}

void Failed(const char* file, int line, const char* what, const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: invariant failed: %s (%s)\n", file, line, what, condition);
  for (const Site* s = CurrentSite(); s != nullptr; s = s->outer)
    std::fprintf(stderr, "  checked on %s of the mutator at %s:%d\n", s->exit ? "exit" : "entry", s->file,
                 s->line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::invariant
