#include "tests/support/tracker_child.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/wait_until.h"

namespace kestra::test {

TrackerChild::TrackerChild(const std::string& bin_dir, const std::vector<std::string>& extra_args,
                           const std::string& port) {
  std::vector<std::string> argv = {bin_dir + "/kestra-tracker", "--bind", "127.0.0.1", "--port", port};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // Standard error goes to the same file as the output.
  platform::process::StartOptions options;
  options.output_file = dir_ / "out";
  // If the start fails, pid_ stays empty and the wait below runs out, leaving port_ empty.
  pid_ = platform::process::Start(argv, options);
  WaitUntil([&] {
    std::smatch m;
    const std::string out = Output();
    static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    if (!std::regex_search(out, m, listening)) return false;
    port_ = m[1].str();
    return true;
  }, 10000);
}

TrackerChild::~TrackerChild() {
  if (pid_) {
    platform::process::Kill(*pid_);
    platform::process::Wait(*pid_, 5000);
  }
}

bool TrackerChild::KillHard() {
  if (!pid_) return true;
  platform::process::Kill(*pid_);
  if (!platform::process::Wait(*pid_, 5000)) return false;
  // pid_ is cleared only after the end was seen, so a tracker that outlived the wait still counts
  // as running and the destructor tries again.
  pid_.reset();
  return true;
}

std::string TrackerChild::Output() const {
  std::ifstream in(dir_ / "out", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> TrackerChild::Find(const std::string& pattern) const {
  std::smatch m;
  const std::string out = Output();
  if (!std::regex_search(out, m, std::regex(pattern))) return std::nullopt;
  return m[1].str();
}

}  // namespace kestra::test
