// Crashes on purpose after the core's crash handling is installed:
//   kestra_crash_probe DIR VERSION
// The handler writes the dump into DIR and ends the process with the code 0.
#include <cstdlib>
#include <string>

#include "platform/crash.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string dir = argv[1];
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  if (!platform::crash::Install(dir, std::atoi(argv[2]))) return 3;
  platform::crash::SetSwitches(false, false);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 4;
}
