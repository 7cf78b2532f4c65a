#include "tests/support/program_run.h"

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& working_directory,
                      int timeout_ms) {
  ProgramRun run;
  if (argv.empty()) return run;
  TempDir out;
  platform::process::StartOptions options;
  options.working_directory = working_directory;
  options.output_file = out / "output.txt";
  std::optional<platform::process::Pid> pid = platform::process::Start(argv, options);
  if (!pid) return run;
  run.started = true;
  run.exit_code = platform::process::Wait(*pid, timeout_ms);
  if (!run.exit_code) {
    platform::process::Kill(*pid);
    platform::process::Wait(*pid, 10000);
  }
  run.output = out.Read("output.txt");
  return run;
}

}  // namespace kestra::test
