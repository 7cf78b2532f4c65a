// The real downloader core as the tests run it, and the tasks it downloads:
// made at test time by kestra-seed from generated files. Two ways of running
// the core, as the system does: to its end with its console output (what
// -GenerateDownloadInfo is for), or driven over its control channel the way
// the updater drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/interactive/interactive.h"
#include "shared/protocol/protocol.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

// A bound for a whole download on a loaded machine, not a measure.
inline constexpr int kLongWaitMs = 300000;
// How often a test looks at the core's answers.
inline constexpr int kCorePollMs = 20;

// The programs as built with the tests.
std::string CoreProgram();  // kestra-downloader
std::string SeedProgram();  // kestra-seed

// args with the limits the updater passes (-DownloadLimit, -UploadLimit)
// added, unless args name a limit of their own: the cores of the tests run as
// the updater runs them.
std::vector<std::string> WithUpdaterLimits(std::vector<std::string> args);

// Runs the core with the arguments (and the updater's limits) in work_dir to
// its end.
ProgramRun RunCoreToEnd(const std::vector<std::string>& args, const std::string& work_dir);

// The files of a task (name -> content) laid out under a web root by
// kestra-seed: the torrent at /task/task.torrent, the files below /task/.
struct TaskFiles {
  std::map<std::string, std::string> files;
  std::uint64_t Total() const;
};
// Files of generated content (test_data.h), seed, seed + 1, ... in name order.
TaskFiles MakeFiles(const std::vector<std::pair<std::string, std::size_t>>& sizes, unsigned seed);
// Runs kestra-seed; false (with the reason in why) when it fails.
bool PublishTask(const TaskFiles& task, const std::string& web_root, std::uint32_t block_size,
                 const std::vector<std::string>& cdns, std::string& why,
                 const std::vector<std::string>& trackers = {});

// The downloader core over its control channel; killed by the destructor if
// it still runs.
class Core {
 public:
  explicit Core(std::string work_dir);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts kestra-downloader with the arguments (and the updater's limits)
  // and waits for its connection. program: another build of the core.
  bool Start(const std::vector<std::string>& args, const std::string& program = {});
  void Send(const std::string& line);
  // Reads what has arrived.
  void Pump();
  // Waits for a line containing text (after the first `from` lines).
  bool WaitLine(const std::string& text, std::size_t from = 0, int timeout_ms = kLongWaitMs);
  // Waits for a line telling the download state.
  bool WaitState(protocol::DownloadState state, int timeout_ms = kLongWaitMs);
  // The state changes so far (the states inside "stat" replies left out).
  std::vector<int> States();
  // The value of the last "KEY=" line, or nothing.
  std::optional<std::string> Last(const std::string& key);
  const std::vector<std::string>& lines() const { return lines_; }
  // Waits for the core's end; when it ends with a failing code of its own
  // (not killed by KillHard), its console output, a sanitizer's report
  // among it, goes to the test's.
  std::optional<int> Wait(int timeout_ms);
  // What the core wrote to its standard output and error so far.
  std::string Output() const;
  void KillHard();
  int pid() const { return pid_; }

 private:
  // Waits for a line (after the first `from`) that matches; false also when
  // the core ended without sending one.
  bool WaitMatch(const std::function<bool(const std::string&)>& matches, std::size_t from, int timeout_ms);

  std::string dir_;
  // Beside the work directory, so the core's files there stay its own.
  TempDir output_dir_;
  std::unique_ptr<interactive::NetworkInteractive> channel_;
  std::vector<std::string> lines_;
  int pid_ = 0;
  bool ended_ = true;
  bool killed_ = false;
};

// Reads a file whole; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace kestra::test
