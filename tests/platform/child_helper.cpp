// A small program the process tests start on every system, in place of the
// shell and the system's tools: it runs its words as steps in order.
//   exit N          end with the exit code N
//   sleep MS        wait
//   out TEXT        TEXT and a line break on standard output
//   err TEXT        the same on standard error
//   print TEXT      TEXT in one write on standard output, each "\\n" in it
//                   made a line break, nothing added
//   errbytes N      N zero bytes on standard error
//   readlines N     reads N lines from standard input, then writes
//                   "got:" and the lines joined by ":" and a line break
//   write FILE TEXT TEXT and a line break into FILE (relative: the working
//                   directory)
//   env NAME        the variable's value and a line break on standard output
//                   ("(unset)" when there is none)
//   envcount NAME   how many entries of the environment carry the name (case
//                   blind on Windows, where names are)
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pipe_process.h"

#ifdef _WIN32
#define KESTRA_HELPER_ENVIRON _environ
#else
extern char** environ;
#define KESTRA_HELPER_ENVIRON environ
#endif

namespace {

bool SameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
#else
  return a == b;
#endif
}

int CountEntries(std::string_view name) {
  int count = 0;
  for (char** e = KESTRA_HELPER_ENVIRON; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry[name.size()] == '=' && SameName(entry.substr(0, name.size()), name)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (step == "exit") return std::atoi(next().c_str());
    if (step == "sleep") platform::clock::SleepMs(static_cast<std::uint32_t>(std::atoi(next().c_str())));
    if (step == "out") platform::pipe::WriteAll(platform::pipe::StandardOutput(), next() + "\n");
    if (step == "err") platform::pipe::WriteAll(platform::pipe::StandardError(), next() + "\n");
    if (step == "print") {
      const std::string text = next();
      std::string printed;
      for (std::size_t at = 0; at < text.size(); ++at) {
        const bool line_break = text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'n';
        printed += line_break ? '\n' : text[at];
        if (line_break) ++at;
      }
      platform::pipe::WriteAll(platform::pipe::StandardOutput(), printed);
    }
    if (step == "errbytes") {
      platform::pipe::WriteAll(platform::pipe::StandardError(), std::string(std::strtoul(next().c_str(), nullptr, 10), '\0'));
    }
    if (step == "readlines") {
      const int count = std::atoi(next().c_str());
      std::string got = "got";
      for (int n = 0; n < count; ++n) {
        std::string line;
        if (!std::getline(std::cin, line)) break;
        got += ":" + line;
      }
      platform::pipe::WriteAll(platform::pipe::StandardOutput(), got + "\n");
    }
    if (step == "env") {
      const char* value = std::getenv(next().c_str());
      platform::pipe::WriteAll(platform::pipe::StandardOutput(), std::string(value ? value : "(unset)") + "\n");
    }
    if (step == "envcount") {
      platform::pipe::WriteAll(platform::pipe::StandardOutput(), std::to_string(CountEntries(next())) + "\n");
    }
    if (step == "write") {
      const std::string file = next();
      platform::fs::WriteWholeFile(file, next() + "\n");
    }
  }
  return 0;
}
