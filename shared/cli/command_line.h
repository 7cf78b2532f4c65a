// The conventions every command-line program of the project follows:
// "--help" prints the usage to standard output and exits 0, "--version"
// prints one line with the version, and a bad argument gets one line naming
// it, the usage on standard error and exit 2.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kestra::cli {

inline constexpr int kExitBadArguments = 2;

struct Program {
  std::string_view name;   // "kestra-pack"
  std::string_view usage;  // the one place its options are documented
};

// "kestra-pack 1.2.0"
std::string VersionLine(std::string_view name);

void PrintUsage(const Program& program, std::FILE* stream);

// "--help" or "-h" as the first argument, or right after a command word
// ("kestra-pack make --help"), and "--version" as the first argument: prints
// what was asked and gives the exit code. nullopt for anything else, which
// the program parses itself.
std::optional<int> StandardOption(const Program& program, int argc, char** argv);

// "NAME: WHY" and the usage on standard error; returns kExitBadArguments.
int BadArgument(const Program& program, std::string_view why);

}  // namespace kestra::cli
