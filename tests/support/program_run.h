// Runs one of our programs to its end the way the tests need it: no shell,
// a chosen working directory, standard input from /dev/null, standard output
// and error together kept for the test to read.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestra::test {

// A bound for a hung program, not a measure.
inline constexpr int kProgramWaitMs = 120000;

struct ProgramRun {
  bool started = false;
  std::optional<int> exit_code;  // nothing: it did not start or did not end in time
  std::string output;            // standard output and error, interleaved
};

// argv[0] is a path. A program still running after timeout_ms is killed.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& working_directory,
                      int timeout_ms = kProgramWaitMs);

// The same with standard output and error kept apart, for the tests of what
// goes where (usage on --help to standard output, errors to standard error).
struct SplitRun {
  bool started = false;
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};
SplitRun RunProgramSplit(const std::vector<std::string>& argv, int timeout_ms = kProgramWaitMs);

}  // namespace kestra::test
