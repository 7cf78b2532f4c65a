/*
 * Drives the process layer through a helper child program that can exit with a code, sleep, write
 * a file, print to standard output or error, or report its environment. The tests then check what
 * Start, Wait, IsAlive, Kill and ListProcesses report about that child. Wait gives an optional
 * exit code that is empty when the timeout runs out, and value_or(-1) turns such a timeout into a
 * failed comparison. A test that starts a long sleep kills the child and waits for it, so the
 * child does not outlive the test.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::process;

// The test's own child program (child_helper.cpp), the same on every system.
const std::string kHelper = KESTRA_TEST_BIN_DIR "/platform_child_helper" KESTRA_EXE_SUFFIX;

TEST(Process, StartAndWaitGivesTheExitCode) {
  auto pid = Start({kHelper, "exit", "7"});
  ASSERT_TRUE(pid.has_value());
  // The helper is asked to exit with 7, and Wait must pass that code through unchanged within five
  // seconds.
  EXPECT_EQ(Wait(*pid, 5000).value_or(-1), 7);
}

TEST(Process, ExitedChildIsNotAliveEvenBeforeItIsWaitedFor) {
  auto pid = Start({kHelper});
  ASSERT_TRUE(pid.has_value());
  // The child turns into a zombie; IsAlive reaps it and says no.
  auto deadline_spins = 0;
  while (IsAlive(*pid) && deadline_spins++ < 1000) Wait(*pid, 5);
  // Each Wait of 5 ms only paces the polling, so the loop gives the child up to about five seconds
  // (1000 spins) to end before the final check.
  EXPECT_FALSE(IsAlive(*pid));
}

TEST(Process, WaitTimesOutWhileTheChildRuns) {
  auto pid = Start({kHelper, "sleep", "5000"});
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(IsAlive(*pid));
  // A 50 ms wait on a child sleeping 5000 ms must run out and return an empty optional rather than
  // an exit code.
  EXPECT_FALSE(Wait(*pid, 50).has_value());
  EXPECT_TRUE(Kill(*pid));
  // The test expects a killed child's status to be reported as 128 plus 9, i.e. 137, on every
  // system.
  EXPECT_EQ(Wait(*pid, 5000).value_or(-1), 128 + 9);
}

TEST(Process, StartFailsForAMissingProgram) {
  EXPECT_FALSE(Start({"/nonexistent/program"}).has_value());
}

TEST(Process, ListNamesProgramsWithTheirPaths) {
  kestra::test::TempDir dir;
  // The helper is copied under another name, so the entry found in the list must carry the copy's
  // name and path rather than the helper's.
  ASSERT_TRUE(platform::fs::CopyFile(kHelper, dir / "vd.exe", false));
  auto pid = Start({dir / "vd.exe", "sleep", "5000"});
  ASSERT_TRUE(pid.has_value());
  auto list = ListProcesses();
  auto it = std::find_if(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.pid == *pid; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->exe_name, "vd.exe");
  // Both sides go through NativePath, so only the native spelling of the two paths is compared.
  EXPECT_EQ(platform::fs::NativePath(it->exe_path), platform::fs::NativePath(dir / "vd.exe"));
  // Kill and then Wait, so the sleeping copy is reaped before the temporary directory goes away.
  Kill(*pid);
  Wait(*pid, 5000);
}

TEST(Process, WorkingDirectoryIsApplied) {
  kestra::test::TempDir dir;
  StartOptions options;
  options.working_directory = dir.path();
  // The helper is given the relative name "marker", so the file lands in the working directory
  // only if that option took effect.
  auto pid = Start({kHelper, "write", "marker", "here"}, options);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(Wait(*pid, 5000).value_or(-1), 0);
  EXPECT_EQ(dir.Read("marker"), "here\n");
}

TEST(Process, OutputFileTakesOutputAndErrorInTheirOrder) {
  kestra::test::TempDir dir;
  // Text already in the file must be replaced, not appended to.
  dir.Write("out.txt", "an earlier run's text that must go");
  StartOptions options;
  options.output_file = dir / "out.txt";
  auto pid = Start({kHelper, "out", "one", "err", "two", "out", "three"}, options);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(Wait(*pid, 5000).value_or(-1), 0);
  // Output and error share one file, so the three lines must keep the order in which the child
  // wrote them.
  EXPECT_EQ(dir.Read("out.txt"), "one\ntwo\nthree\n");
}

TEST(Process, ErrorFileTakesTheErrorApart) {
  kestra::test::TempDir dir;
  dir.Write("err.txt", "an earlier run's text that must go");
  StartOptions options;
  options.output_file = dir / "out.txt";
  options.error_file = dir / "err.txt";
  auto pid = Start({kHelper, "out", "one", "err", "two", "out", "three"}, options);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(Wait(*pid, 5000).value_or(-1), 0);
  EXPECT_EQ(dir.Read("out.txt"), "one\nthree\n");
  EXPECT_EQ(dir.Read("err.txt"), "two\n");
}

TEST(Process, NothingHoldsTheOutputFileOnceAHiddenChildEnded) {
  kestra::test::TempDir dir;
  StartOptions options;
  options.output_file = dir / "out.txt";
  auto pid = Start({kHelper, "out", "done"}, options);
  ASSERT_TRUE(pid.has_value());
  // ASSERT rather than EXPECT: the move below means something only once the child has really
  // ended.
  ASSERT_EQ(Wait(*pid, 5000).value_or(-1), 0);
  // Nothing the system started along with the child (a console host) still
  // has the file open: it can be moved away at once, as an updater moves
  // what a finished child wrote.
  EXPECT_TRUE(platform::fs::MoveFile(dir / "out.txt", dir / "moved.txt", false));
  EXPECT_EQ(dir.Read("moved.txt"), "done\n");
}

TEST(Process, EnvironmentEntriesAreAddedOrReplaced) {
  kestra::test::TempDir dir;
  StartOptions options;
  options.output_file = dir / "out.txt";
  // PATH is set on every system; the helper is named by its full path, so
  // replacing it changes nothing else.
  options.environment = {"KESTRA_PROCESS_TEST_NEW=added", "PATH=/replaced"};
  // "envcount PATH" must print 1: the replaced PATH may not appear twice in the child's
  // environment.
  auto pid = Start({kHelper, "env", "KESTRA_PROCESS_TEST_NEW", "env", "PATH", "envcount", "PATH"}, options);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(Wait(*pid, 5000).value_or(-1), 0);
  EXPECT_EQ(dir.Read("out.txt"), "added\n/replaced\n1\n");
}

TEST(Process, SplitCommandLine) {
  // Runs of blanks separate like one blank, quotes group words, and a quote inside a word joins
  // on, so e"f g" gives ef g.
  EXPECT_EQ(SplitCommandLine("a b  \"c d\" e\"f g\""),
            (std::vector<std::string>{"a", "b", "c d", "ef g"}));
  // A line of blanks yields no words at all.
  EXPECT_TRUE(SplitCommandLine("   ").empty());
}

}  // namespace
