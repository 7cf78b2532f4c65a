/*
 * Tells at run time whether Linux-only cases skip: true on Windows builds.
 */
#include "tests/support/linux_only.h"

namespace kestra::test {

bool SkipsLinuxOnlyCases() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace kestra::test
