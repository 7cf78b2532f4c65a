/*
 * Runs builder programs and manages a scratch folder. Run starts a builder hidden, with only its
 * standard error passed through, and waits for it without a limit. Staging tries base, then base-1
 * through base-99, and keeps the first folder it creates new; its destructor removes that folder.
 */
#include "tools/release/staging.h"

#include "platform/fs.h"
#include "platform/pipe_process.h"
#include "platform/process.h"

namespace kestra::release {

bool Run(const std::vector<std::string>& argv, std::string& error) {
  // The builders' reports name the staging folder and would only confuse.
  platform::pipe_process::StdHandles handles;
  handles.error = platform::pipe::StandardError();
  std::optional<platform::process::Pid> pid = platform::pipe_process::StartHidden(argv, handles);
  if (!pid) {
    error = "cannot start " + argv[0];
    return false;
  }
  std::optional<int> code = platform::process::Wait(*pid, -1);
  if (!code || *code != 0) {
    // argv needs at least two entries, because the message names the program and its first
    // argument. An unknown exit code is shown as "?".
    error = argv[0] + " " + argv[1] + " failed (exit " + (code ? std::to_string(*code) : "?") + ")";
    return false;
  }
  return true;
}

Staging::Staging(const std::string& base) {
  for (int attempt = 0; attempt < kStagingAttempts && path_.empty(); ++attempt) {
    const std::string candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (platform::fs::MakeNewDirectory(candidate)) path_ = candidate;
  }
}

Staging::~Staging() {
  // An empty path_ removes nothing, so a folder that existed before this run is never touched.
  if (!path_.empty()) platform::fs::RemoveTree(path_);
}

}  // namespace kestra::release
