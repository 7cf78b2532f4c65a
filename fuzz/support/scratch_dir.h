// One private directory per fuzz process, for parsers that read files.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/fs.h"

namespace kestra::fuzz {

// Made on first use under the temporary directory and removed when the
// process exits normally (a timed run or a replay of kept inputs). A crash
// leaves it for the system's cleaning of temporary files.
inline const std::string& ScratchDir() {
  // Never destroyed, so the exit handler still finds the name.
  static const std::string* const dir = [] {
    auto* made = new std::string(platform::fs::MakeTempDirectory("kestra-fuzz-"));
    std::atexit([] { platform::fs::RemoveTree(*dir); });
    return made;
  }();
  return *dir;
}

}  // namespace kestra::fuzz
