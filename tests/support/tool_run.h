// Runs one of our programs as a release engineer would, without a shell:
// the arguments go to it as they are, in a working directory of the test's.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestra::test {

struct ToolRun {
  int code = -1;  // the exit code; -1 when the program could not be started
  std::string out, err;
};

// Starts argv in dir, with environment ("NAME=value") over the test's own,
// waits for its end and reads what it wrote to its output and its error
// (kept in dir as run.out and run.err).
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& argv,
                const std::vector<std::string>& environment = {});

}  // namespace kestra::test
