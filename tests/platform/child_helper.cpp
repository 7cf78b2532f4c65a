// A small program the process tests start on every system, in place of the
// shell and the system's tools: it runs its words as steps in order.
//   exit N          end with the exit code N
//   sleep MS        wait
//   out TEXT        TEXT and a line break on standard output
//   err TEXT        the same on standard error
//   write FILE TEXT TEXT and a line break into FILE (relative: the working
//                   directory)
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pipe_process.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (step == "exit") return std::atoi(next().c_str());
    if (step == "sleep") platform::clock::SleepMs(static_cast<std::uint32_t>(std::atoi(next().c_str())));
    if (step == "out") platform::pipe::WriteAll(platform::pipe::StandardOutput(), next() + "\n");
    if (step == "err") platform::pipe::WriteAll(platform::pipe::StandardError(), next() + "\n");
    if (step == "write") {
      const std::string file = next();
      platform::fs::WriteWholeFile(file, next() + "\n");
    }
  }
  return 0;
}
