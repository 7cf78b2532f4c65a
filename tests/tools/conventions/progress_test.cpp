// The long commands draw a progress line on a terminal only: nothing of it
// reaches a pipe, and --quiet silences it on a terminal too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kestra::test {
namespace {

// When this program is absent, the terminal test skips instead of failing.
constexpr char kScript[] = "/usr/bin/script";
// What every redraw ends with: clear the rest of the line.
constexpr char kClearToEnd[] = "\x1b[K";

std::string Bin(const std::string& name) { return std::string(KESTRA_BIN_DIR) + "/" + name; }

// Each byte comes from one draw of the generator, so a fixed seed gives the same content on every
// run.
std::string Noise(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Two installations a few megabytes apart, and the package between them.
void MakeTrees(const TempDir& dir) {
  // The fixed seed keeps both trees, and therefore the package, the same between runs.
  std::mt19937 rng(5);
  const std::string big = Noise(rng, 3u << 20);
  dir.Write("old/update.ini", "[Setting]\r\nVersion=1.0.0\r\n");
  dir.Write("new/update.ini", "[Setting]\r\nVersion=1.0.1\r\n");
  dir.Write("old/data/world.rz1", big);
  // The new archive keeps the old one's first MiB and replaces the other two, so the builders have
  // real differences to work on.
  dir.Write("new/data/world.rz1", big.substr(0, 1u << 20) + Noise(rng, 2u << 20));
  dir.Write("new/data/extra.rz1", Noise(rng, 1u << 20));
  dir.Write("www/.keep", "");
  // The package for the apply command is built here with --quiet, so nothing it draws mixes into
  // the output under test.
  const SplitRun made = RunProgramSplit({Bin("kestra-pack"), "make", "--old", dir / "old", "--new",
                                         dir / "new", "--version", "1.0.1", "-o", dir / "ready.tq", "--quiet"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // apply changes the tree it is given, so it gets a copy of the old tree in inst.
  ASSERT_EQ(std::system(("cp -a '" + (dir / "old") + "' '" + (dir / "inst") + "'").c_str()), 0);
}

// The lambdas in kCommands capture nothing, so each converts to this plain function pointer.
struct Command {
  const char* label;  // what the line starts with
  std::vector<std::string> (*argv)(const TempDir& dir);
};

// Two entries share the label "make": kestra-pack's and kestra-release's builders draw the same
// line.
const Command kCommands[] = {
    {"make", [](const TempDir& d) -> std::vector<std::string> {
       return {Bin("kestra-pack"), "make", "--old", d / "old", "--new", d / "new", "--version", "1.0.1", "-o",
               d / "out.tq"};
     }},
    {"apply", [](const TempDir& d) -> std::vector<std::string> {
       // env sets KESTRA_UI=script for apply alone, without changing the test's own environment.
       return {"/usr/bin/env", "KESTRA_UI=script", Bin("kestra-pack"), "apply", "--root", d / "inst", "--flags",
               "0", "--log-dir", d / "logs", "--version", "1.0.1", d / "ready.tq"};
     }},
    {"seed", [](const TempDir& d) -> std::vector<std::string> {
       return {Bin("kestra-seed"), "make", "--files", d / "new", "--block-size", "65536", "--out", d / "task",
               "--torrent", "t.torrent", "--cdn", "http://127.0.0.1:8/task"};
     }},
    // The release tool's builders draw on its terminal.
    {"make", [](const TempDir& d) -> std::vector<std::string> {
       return {Bin("kestra-release"), "publish", "--www", d / "www", "--old", d / "old", "--new", d / "new",
               "--version", "1.0.1", "--url", "http://127.0.0.1:8"};
     }},
};

std::string Shown(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Every command gets a fresh directory and trees, since each writes its outputs there.
TEST(ProgressTest, NothingOfItIntoAPipe) {
  for (const Command& command : kCommands) {
    TempDir dir;
    MakeTrees(dir);
    const std::vector<std::string> argv = command.argv(dir);
    SCOPED_TRACE(Shown(argv));
    const SplitRun run = RunProgramSplit(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A pipe must receive neither the clear-to-end code nor the " / " between done and total.
    EXPECT_EQ(run.out.find(kClearToEnd), std::string::npos);
    EXPECT_EQ(run.out.find(" / "), std::string::npos) << run.out;
  }
}

// script runs its command through a shell, so each argument is single-quoted: a b becomes 'a b'.
std::string Quoted(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "'" : " '") + a + "'";
  return line;
}

TEST(ProgressTest, RedrawnOnATerminalUnlessQuiet) {
  if (!platform::fs::Exists(kScript)) GTEST_SKIP() << kScript << " (util-linux) is not installed";
  for (const Command& command : kCommands) {
    // Each command runs twice, once plain and once with --quiet appended.
    for (const bool quiet : {false, true}) {
      TempDir dir;
      MakeTrees(dir);
      std::vector<std::string> argv = command.argv(dir);
      if (quiet) argv.push_back("--quiet");
      SCOPED_TRACE(Shown(argv));
      // script(1) runs the command on a pseudo-terminal and copies what it drew.
      const SplitRun run = RunProgramSplit({kScript, "-qefc", Quoted(argv), "/dev/null"});
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
      // Every redraw starts with a carriage return, the label and two blanks, e.g. "\rmake  ".
      const std::string drawn = std::string("\r") + command.label + "  ";
      if (quiet) {
        EXPECT_EQ(run.out.find(kClearToEnd), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(drawn), std::string::npos) << run.out;
      } else {
        // The first state drawn shows nothing done yet.
        EXPECT_NE(run.out.find(drawn + "0 B / "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(kClearToEnd), std::string::npos) << run.out;
        // The last state drawn is the whole.
        const std::size_t last = run.out.rfind(drawn);
        ASSERT_NE(last, std::string::npos);
        // The last redraw runs up to its clear-to-end; if none follows, find gives npos and substr
        // keeps the rest of the output.
        const std::string line = run.out.substr(last, run.out.find(kClearToEnd, last) - last);
        const std::size_t slash = line.find(" / ");
        ASSERT_NE(slash, std::string::npos) << line;
        // For "\rmake  12 B / 12 B", done is "12 B", and the next check wants the same four
        // characters right after " / ".
        const std::string done = line.substr(drawn.size(), slash - drawn.size());
        EXPECT_EQ(line.substr(slash + 3, done.size()), done) << line;
      }
    }
  }
}

}  // namespace
}  // namespace kestra::test
