// What only Windows does to the files of a running game: its programs cannot
// be overwritten while they run but can be renamed aside, a file held open
// without write sharing refuses to be replaced until it is closed, and a crash
// leaves a minidump under the crash file's name.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using kestra::test::TempDir;
namespace fs = platform::fs;
namespace process = platform::process;

const std::string kHelper = KESTRA_TEST_BIN_DIR "/platform_child_helper.exe";
const std::string kCrashProbe = KESTRA_TEST_BIN_DIR "/kestra_crash_probe.exe";

// A copy of the helper running as DIR\vd.exe until it is killed.
struct RunningClient {
  explicit RunningClient(const std::string& exe) {
    EXPECT_TRUE(fs::CopyFile(kHelper, exe, false));
    pid = process::Start({exe, "sleep", "60000"});
  }
  ~RunningClient() {
    if (pid) {
      process::Kill(*pid);
      process::Wait(*pid, 10000);
    }
  }
  std::optional<process::Pid> pid;
};

TEST(WindowsFiles, ARunningProgramIsRenamedAsideAndItsNameTakesTheNewOne) {
  TempDir dir;
  const std::string exe = dir / "vd.exe";
  RunningClient client(exe);
  ASSERT_TRUE(client.pid.has_value());
  dir.Write("vd.exe.new", "the new client");
  // The running image cannot be written over in place...
  EXPECT_FALSE(fs::MoveFile(dir / "vd.exe.new", exe, true));
  // ...but it can move aside, and its name is then free for the new one.
  ASSERT_TRUE(fs::MoveFile(exe, dir / "vd.exe.old", false));
  ASSERT_TRUE(fs::MoveFile(dir / "vd.exe.new", exe, false));
  EXPECT_EQ(dir.Read("vd.exe"), "the new client");
  EXPECT_TRUE(process::IsAlive(*client.pid));
}

TEST(WindowsFiles, AFileHeldWithoutWriteSharingIsReplacedOnlyOnceClosed) {
  TempDir dir;
  dir.Write("data.paz", "old");
  dir.Write("data.paz.new", "new");
  fs::File held;  // the client reading its archive, letting others only read
  ASSERT_TRUE(held.Open(dir / "data.paz", fs::Access::Read, fs::Disposition::OpenExisting, fs::Share::Read));
  fs::File writer;
  EXPECT_FALSE(writer.Open(dir / "data.paz", fs::Access::Write, fs::Disposition::OpenExisting));
  EXPECT_EQ(writer.last_open_error(), fs::OpenError::SharingViolation);
  EXPECT_FALSE(fs::MoveFile(dir / "data.paz.new", dir / "data.paz", true));
  EXPECT_EQ(dir.Read("data.paz"), "old");
  // The retry after the client let go succeeds.
  held.Close();
  ASSERT_TRUE(fs::MoveFile(dir / "data.paz.new", dir / "data.paz", true));
  EXPECT_EQ(dir.Read("data.paz"), "new");
}

TEST(WindowsCrash, AFaultWritesAMinidumpUnderTheCrashFileName) {
  TempDir dir;
  const auto pid = process::Start({kCrashProbe, dir.path(), "1017"});
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(process::Wait(*pid, 60000), std::optional<int>(0));
  const auto entries = fs::ListDirectory(dir.path());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  const std::string name = (*entries)[0].name;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(zelt-\d{8}-\d{6}\[1017\]-0\.dmp)"))) << name;
  // A minidump begins with its signature.
  EXPECT_EQ(dir.Read(name).substr(0, 4), "MDMP");
}

}  // namespace
