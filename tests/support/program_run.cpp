/*
 * Runs a program to its end for a test and returns whether it started, its exit code and what it
 * wrote. RunProgram sends standard output and error to one file in a temporary directory and reads
 * that file after the wait. RunProgramSplit gives each stream its own pipe, drained by one thread
 * each while the caller waits, and joins both threads before returning. In both, a program still
 * running at the timeout is killed and reaped, and exit_code stays empty.
 */
#include "tests/support/program_run.h"

#include <thread>

#include "platform/pipe_process.h"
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
  // An empty code here means the wait timed out; the kill and second wait below do not set it, so
  // the caller sees no code.
  if (!run.exit_code) {
    platform::process::Kill(*pid);
    platform::process::Wait(*pid, 10000);
  }
  run.output = out.Read("output.txt");
  return run;
}

namespace {

// Appends until ReadSome gives zero or less, which the loop takes as the end of the pipe or a
// failure; on a pipe the end comes once all write ends are closed.
void ReadToEnd(platform::pipe::Handle handle, std::string& into) {
  platform::pipe::Waker never;
  char buffer[4096];
  for (;;) {
    const std::int64_t n = platform::pipe::ReadSome(handle, buffer, sizeof buffer, never);
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

SplitRun RunProgramSplit(const std::vector<std::string>& argv, int timeout_ms) {
  namespace pipe = platform::pipe;
  SplitRun run;
  if (argv.empty()) return run;
  std::optional<pipe::Pair> out = pipe::Create();
  std::optional<pipe::Pair> err = pipe::Create();
  if (!out || !err) return run;
  platform::pipe_process::StdHandles handles;
  handles.output = out->write;
  handles.error = err->write;
  std::optional<int> pid = platform::pipe_process::StartHidden(argv, handles);
  // The parent's copies of the write ends are closed whether or not the start worked, so that the
  // reader threads can reach end of file once the child's ends close.
  pipe::Close(out->write);
  pipe::Close(err->write);
  if (pid) {
    run.started = true;
    std::thread out_reader(ReadToEnd, out->read, std::ref(run.out));
    std::thread err_reader(ReadToEnd, err->read, std::ref(run.err));
    run.exit_code = platform::process::Wait(*pid, timeout_ms);
    if (!run.exit_code) {
      platform::process::Kill(*pid);
      platform::process::Wait(*pid, 10000);
    }
    // Joined only after the wait and any kill, so out and err are whole when the run is returned.
    out_reader.join();
    err_reader.join();
  }
  pipe::Close(out->read);
  pipe::Close(err->read);
  return run;
}

}  // namespace kestra::test
