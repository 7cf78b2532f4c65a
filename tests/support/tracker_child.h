// kestra-tracker as a child process on a free loopback port, its lines in a
// file of its own temporary directory; killed by the destructor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {

class TrackerChild {
 public:
  // bin_dir: where kestra-tracker was built. Waits for its listening line.
  // port: "0" for any free one, or one that trackers started with
  // --reuse-port share.
  explicit TrackerChild(const std::string& bin_dir, const std::vector<std::string>& extra_args = {},
                        const std::string& port = "0");
  ~TrackerChild();
  TrackerChild(const TrackerChild&) = delete;
  TrackerChild& operator=(const TrackerChild&) = delete;

  std::string Output() const;
  // Empty when the tracker did not come up.
  const std::string& port() const { return port_; }
  // "127.0.0.1:PORT", as a task's tracker list names it.
  std::string Address() const { return "127.0.0.1:" + port_; }
  // Group 1 of the first match of the pattern in the output.
  std::optional<std::string> Find(const std::string& pattern) const;
  // Kills the tracker at once (SIGKILL: no handler, no last write) and
  // waits for its end; true once it has ended.
  bool KillHard();
  bool running() const { return pid_.has_value(); }

 private:
  TempDir dir_;
  std::optional<platform::process::Pid> pid_;
  std::string port_;
};

}  // namespace kestra::test
