// Stand-in for the game's own programs (vd.exe, VdRepair.exe) in the Windows
// tests: it records that it was started, where and with which words, in
// "<its name>-started.log" beside itself ("vd-started.log" for vd.exe), and
// ends with the code 0.
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::string self = platform::process::CurrentExecutablePath();
  const std::size_t slash = self.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);

  const platform::clock::LocalTime t = platform::clock::Now();
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = name + ".exe started " + when + " in " + platform::fs::CurrentDirectory() + " with:";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";

  const std::string log = folder + "\\" + name + "-started.log";
  std::string before;
  platform::fs::ReadWholeFile(log, before);  // none yet on the first start
  return platform::fs::WriteWholeFile(log, before + line) ? 0 : 1;
}
