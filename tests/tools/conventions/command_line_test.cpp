// Every program answers --help, --version and a bad argument the same way:
// usage on standard output and exit 0; one version line; one line naming the
// bad argument, the usage on standard error and exit 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace kestra::test {
namespace {

// One run of a program and what it must produce: exit 0 cases are checked against out_has, any
// other code against err_first_line_has, and the string the case does not use is left empty.
struct Case {
  std::vector<std::string> args;
  // Only 0 and 2 occur in the tables, but CheckCases treats every nonzero value as an error case.
  int exit_code;
  // Help and version go to standard output; the bad argument to standard
  // error, naming what was wrong on its first line.
  std::string out_has;
  std::string err_first_line_has;
};

// Every program is run from KESTRA_BIN_DIR by its joined path, so the freshly built binary is the
// one under test.
std::string Program(const std::string& name) { return std::string(KESTRA_BIN_DIR) + "/" + name; }

// With no newline, find returns npos and substr keeps the whole text; empty text gives an empty
// line.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each case runs the program with its own argument list after the path. A failing ASSERT returns
// from the whole function, so the cases after it in the list are not run.
void CheckCases(const std::string& name, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Program(name)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The trace reads like the typed command, e.g. "kestra-pack make --old", so a failure shows
    // which case broke.
    std::string shown = name;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    // Standard output and standard error are captured apart, because the rule under test is which
    // stream each message reaches.
    const SplitRun run = RunProgramSplit(argv, 20000);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.exit_code.has_value());
    EXPECT_EQ(*run.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      // rfind at position 0 matches only at the start: "kestra-pack: no command" passes, "error:
      // kestra-pack: no command" does not.
      EXPECT_EQ(FirstLine(run.err).rfind(name + ": ", 0), 0u) << run.err;
      EXPECT_NE(FirstLine(run.err).find(c.err_first_line_has), std::string::npos) << run.err;
      // The usage follows the one line.
      EXPECT_NE(run.err.find("usage:", FirstLine(run.err).size()), std::string::npos) << run.err;
    }
  }
}

// Help names every long option the program takes: the usage is the one place
// they are documented.
void CheckDocumented(const std::string& name, const std::vector<std::string>& options) {
  // A plain substring search, so an option counts as documented when its text appears anywhere in
  // the help: "-o" is also matched inside "--old".
  const SplitRun run = RunProgramSplit({Program(name), "--help"}, 20000);
  // exit_code is an optional; an empty one, from a run that never exited, fails the comparison
  // with 0.
  ASSERT_EQ(run.exit_code, 0);
  for (const std::string& option : options)
    EXPECT_NE(run.out.find(option), std::string::npos) << name << " --help lacks " << option;
}

// Shared by every program. The version case wants the exact line "NAME VERSION\n" somewhere in
// standard output, and -h must behave as --help.
std::vector<Case> Common(const std::string& name) {
  return {
      {{"--help"}, 0, "usage:", ""},
      {{"-h"}, 0, "usage:", ""},
      {{"--version"}, 0, name + " " + KESTRA_VERSION + "\n", ""},
  };
}

// The first list is taken by value and returned, so Common's cases run before the program's own.
std::vector<Case> With(std::vector<Case> cases, const std::vector<Case>& more) {
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

// The cases pin the order of checks: an unknown option is named even when every required option is
// present, and a missing --version is reported before a bad one.
TEST(CommandLineTest, Pack) {
  CheckCases("kestra-pack", With(Common("kestra-pack"), {
      {{"make", "--help"}, 0, "--move-list FILE", ""},
      {{}, 2, "", "no command"},
      {{"unpack"}, 2, "", "unknown command unpack"},
      {{"--frobnicate"}, 2, "", "unknown command --frobnicate"},
      {{"make", "--old"}, 2, "", "--old needs a value"},
      {{"make", "--old", "a", "--new", "b", "--version", "1.0.1", "--speed", "9"}, 2, "", "unknown option --speed"},
      {{"make", "--old", "a", "--new", "b"}, 2, "", "--version X.Y.Z is required"},
      {{"make", "--old", "a", "--new", "b", "--version", "one"}, 2, "", "bad version one"},
      {{"make", "--old", "a", "--version", "1.0.1"}, 2, "", "--new DIR is required"},
      {{"make", "--old", "a", "--new", "b", "--version", "1.0.1", "--micro", "x"}, 2, "", "--micro needs a number"},
      {{"list", "--version", "1.0.1"}, 2, "", "list takes one FILE"},
      {{"apply", "--version", "1.0.1", "p.bz2"}, 2, "", "--root DIR is required"},
  }));
  CheckDocumented("kestra-pack", {"--old", "--new", "--version", "--micro", "--magic", "--move-list", "-o",
                                  "--root", "--flags", "--log-dir", "--quiet"});
}

// "--block-size 0" is refused with "is not a number", so zero is rejected the same way as text.
TEST(CommandLineTest, Seed) {
  CheckCases("kestra-seed", With(Common("kestra-seed"), {
      {{"make", "--help"}, 0, "--block-size BYTES", ""},
      {{}, 2, "", "no command"},
      {{"sow"}, 2, "", "unknown command sow"},
      {{"make", "--files"}, 2, "", "--files needs a value"},
      {{"make", "--block-size", "0"}, 2, "", "--block-size 0 is not a number"},
      {{"make", "--tracker", "127.0.0.1"}, 2, "", "--tracker 127.0.0.1 is not IP:PORT"},
      {{"make", "--colour", "red"}, 2, "", "unknown option --colour"},
      {{"list"}, 2, "", "list takes one BASEDIR/NAME"},
  }));
  CheckDocumented("kestra-seed", {"--files", "--block-size", "--out", "--torrent", "--cdn", "--tracker",
                                  "--config", "--delete", "--quiet"});
}

// Repeating --www is its own error; --sharing accepts only 0 to 2, and 0.0.0 is refused as a
// version.
TEST(CommandLineTest, Release) {
  CheckCases("kestra-release", With(Common("kestra-release"), {
      {{"publish", "--help"}, 0, "--countdown SECONDS", ""},
      {{}, 2, "", "no command"},
      {{"unpublish"}, 2, "", "unknown command unpublish"},
      {{"publish", "--www"}, 2, "", "--www needs a value"},
      {{"publish", "--www", "/", "--fast", "1"}, 2, "", "unknown option --fast"},
      {{"publish", "--www", "/", "--www", "/"}, 2, "", "--www given twice"},
      {{"publish", "--www", "/"}, 2, "", "--old is required"},
      {{"publish", "--www", "/", "--old", "/", "--new", "/", "--version", "1.0.1", "--sharing", "3"}, 2, "",
       "--sharing is 0, 1 or 2"},
      {{"publish", "--www", "/", "--old", "/", "--new", "/", "--version", "0.0.0"}, 2, "",
       "--version 0.0.0 is not X.Y.Z"},
  }));
  CheckDocumented("kestra-release", {"--www", "--old", "--new", "--version", "--micro", "--list", "--url",
                                     "--block-size", "--tracker", "--sharing", "--countdown", "--quiet"});
}

// The tracker takes no command word: with no arguments the first complaint is the missing --bind,
// and a repeated --bind gets the same message as an unknown option.
TEST(CommandLineTest, Tracker) {
  CheckCases("kestra-tracker", With(Common("kestra-tracker"), {
      {{}, 2, "", "--bind IP is required"},
      {{"--bind", "127.0.0.1"}, 2, "", "--port P is required"},
      {{"--bind"}, 2, "", "--bind needs a value"},
      {{"--bind", "127.0.0"}, 2, "", "bad value 127.0.0 of --bind"},
      {{"--bind", "127.0.0.1", "--port", "70000"}, 2, "", "bad value 70000 of --port"},
      {{"--bind", "127.0.0.1", "--port", "0", "--idle-seconds", "0"}, 2, "", "bad value 0 of --idle-seconds"},
      {{"--bind", "127.0.0.1", "--bind", "127.0.0.1"}, 2, "", "unknown or repeated option --bind"},
      {{"--listen", "x"}, 2, "", "unknown or repeated option --listen"},
  }));
  CheckDocumented("kestra-tracker", {"--bind", "--port", "--idle-seconds"});
}

// The programs the game's launcher starts take their own parameters; they
// answer only a lone --help or --version.
TEST(CommandLineTest, PlayerPrograms) {
  // These programs get only the shared help and version cases.
  CheckCases("kestra-downloader", Common("kestra-downloader"));
  CheckCases("kestra", Common("kestra"));
  // These options use a single dash and mixed case, unlike the tools' long options.
  CheckDocumented("kestra-downloader", {"-Dir", "-Torrent", "-InteractivePort"});
}

}  // namespace
}  // namespace kestra::test
