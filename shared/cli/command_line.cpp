/*
 * Implements the shared command-line conventions. StandardOption answers help and version requests
 * before a program parses its own arguments, and BadArgument reports a rejected argument. Both
 * print the usage through PrintUsage.
 */
#include "shared/cli/command_line.h"

namespace kestra::cli {

namespace {

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

std::string VersionLine(std::string_view name) {
  return std::string(name) + " " + KESTRA_VERSION;
}

void PrintUsage(const Program& program, std::FILE* stream) {
  std::fwrite(program.usage.data(), 1, program.usage.size(), stream);
  // An empty usage prints nothing. A non-empty usage without a final line feed gets one, so later
  // output starts on its own line.
  if (!program.usage.empty() && program.usage.back() != '\n') std::fputc('\n', stream);
}

std::optional<int> StandardOption(const Program& program, int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  // A first argument not starting with '-' counts as a command word, so "make --help" is help too.
  // "--version" counts only in first place.
  const bool command_word = !first.empty() && first[0] != '-';
  if (IsHelp(first) || (command_word && argc >= 3 && IsHelp(argv[2]))) {
    PrintUsage(program, stdout);
    // A failed flush of standard output turns an answered help into exit 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (first == "--version") {
    std::printf("%s\n", VersionLine(program.name).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

int BadArgument(const Program& program, std::string_view why) {
  // "%.*s" prints exactly the view's size, since a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.name.size()), program.name.data(),
               static_cast<int>(why.size()), why.data());
  PrintUsage(program, stderr);
  return kExitBadArguments;
}

}  // namespace kestra::cli
