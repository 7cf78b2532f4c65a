// What every publication builds with: a staging folder inside the server's
// root (so that what it builds moves into place by a rename) and the
// builders it runs.
#pragma once

#include <string>
#include <vector>

namespace kestra::release {

// Runs a builder (kestra-pack, kestra-seed) and waits for it; its error
// messages reach the engineer. False with a reason unless it exits 0.
bool Run(const std::vector<std::string>& argv, std::string& error);

// A staging folder this run made itself (a folder already there under that
// name, perhaps someone else's, is never reused or removed); on every way
// out it goes with what this run put into it.
class Staging {
 public:
  explicit Staging(const std::string& base);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Empty when no folder could be made.
  const std::string& path() const { return path_; }

 private:
  static constexpr int kStagingAttempts = 100;
  std::string path_;
};

}  // namespace kestra::release
