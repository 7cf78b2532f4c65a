/*
 * Runs a program to its end with its output and error captured in files of the test's directory,
 * then returns its exit code and both texts.
 */
#include "tests/support/tool_run.h"

#include "platform/process.h"

namespace kestra::test {

ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& argv,
                const std::vector<std::string>& environment) {
  platform::process::StartOptions options;
  options.working_directory = dir.path();
  options.output_file = dir / "run.out";
  options.error_file = dir / "run.err";
  options.environment = environment;
  ToolRun run;
  const std::optional<platform::process::Pid> pid = platform::process::Start(argv, options);
  if (!pid) return run;
  // value_or(-1) reports a wait that gives no exit code the same way as a failed start.
  run.code = platform::process::Wait(*pid, -1).value_or(-1);
  run.out = dir.Read("run.out");
  run.err = dir.Read("run.err");
  return run;
}

}  // namespace kestra::test
