/*
 * Tests the parent role of ConsoleInteractive, which opens pipes, hands their far ends to a
 * started child and then reads the child's output as whole lines through a ReadLine that never
 * blocks, and NonblockStdin, which reads a pipe on its own thread and queues the lines. The Child
 * fixture opens the channel, starts a process on its ends, closes this process's copies of them,
 * and kills and reaps the process when it is destroyed. A line is handed out only after its line
 * feed arrives, and a part without one is dropped when the pipe ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe_process.h"
#include "platform/process.h"
#include "shared/interactive/interactive.h"
#include "tests/support/wait_until.h"

namespace kestra::interactive {
namespace {

namespace pp = platform::pipe_process;

using kestra::test::WaitUntil;

// ReadLine returns false while no whole line is there, so it is polled for up to max_ms.
bool ReadLineSoon(IInteractive& channel, std::string& line,
                  int max_ms = kestra::test::kDefaultWaitMs) {
  return WaitUntil([&] { return channel.ReadLine(line); }, max_ms);
}

// A parent-role channel with a child started on its pipes.
struct Child {
  ConsoleInteractive channel{true};
  std::optional<int> pid;

  bool Start(const std::vector<std::string>& argv) {
    if (!channel.Open()) return false;
    // Needs Open first, because the child's three ends only exist after it.
    pid = pp::StartHidden(argv, {channel.child_stdin(), channel.child_stdout(),
                                 channel.child_stderr()});
    // After the start, the child is the only holder of its ends, so its exit ends the pipes seen
    // by this process.
    channel.CloseChildEnds();
    return pid.has_value();
  }
  // The process tests' helper runs its words as steps, on every system.
  bool StartHelper(std::vector<std::string> steps) {
    // The helper's own path goes first; the given steps follow as its words.
    steps.insert(steps.begin(), KESTRA_TEST_BIN_DIR "/platform_child_helper" KESTRA_EXE_SUFFIX);
    return Start(steps);
  }
  std::optional<int> Wait() { return platform::process::Wait(*pid, 20000); }
  // The process is killed only if still running, then reaped for up to 5 s, before the pipes
  // close.
  ~Child() {
    if (pid && platform::process::IsAlive(*pid)) platform::process::Kill(*pid);
    if (pid) platform::process::Wait(*pid, 5000);
    channel.Close();
  }
};

TEST(ConsoleInteractiveParent, TwoLinesInOneWriteComeOneByOne) {
  Child child;
  // The helper gets a backslash and an n, which it writes as a line feed, as the two lines read
  // back show.
  ASSERT_TRUE(child.StartHelper({"print", "a=1\\nb=2\\n"}));
  std::string line;
  ASSERT_TRUE(ReadLineSoon(child.channel, line));
  EXPECT_EQ(line, "a=1");
  ASSERT_TRUE(ReadLineSoon(child.channel, line));
  EXPECT_EQ(line, "b=2");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ConsoleInteractiveParent, SplitLineAndTrailingPartAtTheEnd) {
  Child child;
  // "ab" and "c" arrive in separate writes; the last part never gets its
  // line feed and is dropped when the pipe closes.
  ASSERT_TRUE(child.StartHelper({"print", "ab", "sleep", "200", "print", "c\\nno-end"}));
  std::string line;
  ASSERT_TRUE(ReadLineSoon(child.channel, line));
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(child.Wait(), 0);
  // Nothing more comes: the unfinished line died with the pipe.
  EXPECT_FALSE(WaitUntil([&] { return child.channel.ReadLine(line); }, 100)) << line;
}

TEST(ConsoleInteractiveParent, WritesReachTheChildsInput) {
  Child child;
  // The helper reads two lines and answers with one line joining them after "got:".
  ASSERT_TRUE(child.StartHelper({"readlines", "2"}));
  ASSERT_TRUE(child.channel.Write("stat\nget tb\n"));
  std::string line;
  ASSERT_TRUE(ReadLineSoon(child.channel, line));
  EXPECT_EQ(line, "got:stat:get tb");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ConsoleInteractiveParent, ChildWritingMuchToItsErrorStreamIsNotBlocked) {
  Child child;
  // 512 KiB on standard error, far more than a pipe holds, then a line on
  // standard output.
  ASSERT_TRUE(child.StartHelper({"errbytes", "524288", "out", "finished"}));
  std::string line;
  // 60 s, as the helper first writes all of its standard error.
  ASSERT_TRUE(ReadLineSoon(child.channel, line, 60000));
  EXPECT_EQ(line, "finished");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ConsoleInteractiveParent, ChildThatNeverReadsMakesWritesFailNotHang) {
  Child child;
  ASSERT_TRUE(child.StartHelper({"sleep", "30000"}));
  // 10000 writes of 1001 bytes are about 10 MB, far past what the pipe holds, so only a write that
  // fails instead of blocking ends the loop early.
  const std::string command(1000, 'x');
  bool failed = false;
  // A pipe holds 64 KiB by default; with a bounded loop this ends either way.
  for (int i = 0; i < 10000 && !failed; ++i) failed = !child.channel.Write(command + "\n");
  EXPECT_TRUE(failed);
}

TEST(ConsoleInteractiveParent, WriteAfterTheChildEndedFailsWithoutASignal) {
  Child child;
  ASSERT_TRUE(child.StartHelper({"exit", "0"}));
  EXPECT_EQ(child.Wait(), 0);
  bool failed = false;
  // The first writes after the child ended may still succeed, so up to 100 are tried.
  for (int i = 0; i < 100 && !failed; ++i) failed = !child.channel.Write("quit\n");
  EXPECT_TRUE(failed);
}

TEST(ConsoleInteractiveChild, EchoChildOverItsStandardStreams) {
  Child child;
  // The echo program answers each line with "[Interactive]echo=" and the line.
  ASSERT_TRUE(child.Start({KESTRA_TEST_BIN_DIR "/kestra_interactive_echo" KESTRA_EXE_SUFFIX}));
  ASSERT_TRUE(child.channel.Write("get qf 0\n"));
  ASSERT_TRUE(child.channel.Write("stat\n"));
  std::string line;
  ASSERT_TRUE(ReadLineSoon(child.channel, line));
  EXPECT_EQ(line, "[Interactive]echo=get qf 0");
  ASSERT_TRUE(ReadLineSoon(child.channel, line));
  EXPECT_EQ(line, "[Interactive]echo=stat");
  ASSERT_TRUE(child.channel.Write("quit\n"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ConsoleInteractive, CloseIsSafeBeforeOpenAndTwice) {
  // Close and ReadLine before any Open.
  ConsoleInteractive parent(true);
  parent.Close();
  std::string line;
  EXPECT_FALSE(parent.ReadLine(line));
  EXPECT_FALSE(parent.Write("x\n"));  // no pipe yet
  ASSERT_TRUE(parent.Open());
  // A second Open on an open channel still succeeds.
  EXPECT_TRUE(parent.Open());  // already open
  parent.Close();
  parent.Close();
  EXPECT_FALSE(parent.ReadLine(line));
}

TEST(NonblockStdin, StopInterruptsABlockedRead) {
  auto pair = platform::pipe::Create();
  ASSERT_TRUE(pair);
  {
    NonblockStdin reader(pair->read);
    ASSERT_TRUE(reader.Start());
    // After 20 ms with nothing written the reader has still not finished.
    EXPECT_FALSE(WaitUntil([&] { return reader.finished(); }, 20));  // it stays blocked
    reader.Stop();  // returns although nobody ever writes or closes the pipe
  }
  platform::pipe::Close(pair->read);
  platform::pipe::Close(pair->write);
}

TEST(NonblockStdin, QueuedLinesSurviveTheEndOfThePipe) {
  auto pair = platform::pipe::Create();
  ASSERT_TRUE(pair);
  NonblockStdin reader(pair->read);
  ASSERT_TRUE(reader.Start());
  // "partial" has no line feed.
  ASSERT_TRUE(platform::pipe::WriteAll(pair->write, "one\ntwo\npartial"));
  platform::pipe::Close(pair->write);
  // finished shows that the reader thread has seen the end of the pipe, so every line is queued
  // before popping.
  ASSERT_TRUE(WaitUntil([&] { return reader.finished(); }));
  std::string line;
  ASSERT_TRUE(reader.Pop(line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(reader.Pop(line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(reader.Pop(line));  // the unfinished line is dropped
  platform::pipe::Close(pair->read);
}

TEST(NonblockStdin, QueueKeepsTheNewestLinesWithinItsBound) {
  auto pair = platform::pipe::Create();
  ASSERT_TRUE(pair);
  NonblockStdin reader(pair->read);
  ASSERT_TRUE(reader.Start());
  // 3000 × 1000 bytes is 3,000,000 bytes of lines.
  const int kLines = 3000;  // of 1000 bytes each: about three times the bound
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      std::string line = std::to_string(i);
      // The number stays at the front and 999 bytes plus the line feed make 1000, so the last line
      // starts with "2999".
      line.resize(999, '.');
      platform::pipe::WriteAll(pair->write, line + "\n");
    }
    platform::pipe::Close(pair->write);
  });
  writer.join();
  ASSERT_TRUE(WaitUntil([&] { return reader.finished(); }));
  std::vector<std::string> lines;
  std::string line;
  while (reader.Pop(line)) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size() * 1000, kMaxQueuedBytes);
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(lines.back().substr(0, 4), "2999");
  platform::pipe::Close(pair->read);
}

}  // namespace
}  // namespace kestra::interactive
