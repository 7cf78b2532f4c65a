/*
 * Tests how DownloaderParams become the downloader's command line. BuildDownloaderArguments
 * renders the switches in a fixed order, BuildDownloaderCommandLine puts the executable and a
 * blank before them and may append a local address, AppendInteractivePort adds the port switch at
 * the very end, and CommandLineArguments splits a finished line back into words. The tests compare
 * exact strings, so every blank counts. The task URL is split at its last slash into the -HttpUrl
 * and -Torrent values, and KESTRA_LOCAL_IP is changed only through a scoped guard that restores
 * it.
 */
#include "updater/downloader_control/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment.h"

namespace kestra::dlctl {
namespace {

// Holds non-ASCII characters, which must pass through to the line unchanged.
const std::string kExe = "/tmp/kestra-1000/Korvel下载器-Vandor-1.0.exe";

// Only http_threads differs from its default, so the expected lines below show one changed number
// among the default values.
DownloaderParams FlowParams() {
  DownloaderParams params;
  params.http_threads = 4;
  params.task_url = "http://127.0.0.1:8080/burrow/patch/1.2.3/task.torrent";
  params.target_directory = "/games/vandor\\download";
  return params;
}

TEST(CommandLine, DefaultsAreTheDocumentedOnes) {
  DownloaderParams params;
  EXPECT_EQ(params.task_url, "");
  EXPECT_EQ(params.target_directory, "");
  EXPECT_EQ(params.mode, "");
  EXPECT_EQ(params.download_limit, 1000000);
  EXPECT_EQ(params.upload_limit, 1000000);
  EXPECT_EQ(params.http_threads, 6);
  EXPECT_EQ(params.p2p_upload_threads, 6);
  EXPECT_EQ(params.p2p_upload_list_size, 12);
  EXPECT_TRUE(params.delete_download_info);
}

// An empty mode still emits -Mode, which leaves two blanks before -HttpThread; -DeleteDownloadInfo
// takes no value.
TEST(CommandLine, FlowValuesByteForByte) {
  EXPECT_EQ(BuildDownloaderCommandLine(kExe, FlowParams()),
            kExe +
                " -Dir \"/games/vandor\\download\""
                " -HttpUrl http://127.0.0.1:8080/burrow/patch/1.2.3"
                " -Torrent task.torrent"
                " -Mode  -HttpThread 4 -P2PUploadThread 6 -P2PUploadListSize 12"
                " -DownloadLimit 1000000 -UploadLimit 1000000 -DeleteDownloadInfo");
}

// Sets KESTRA_LOCAL_IP for one scope and puts the old value back.
class LocalIpVariable {
 public:
  // Remembers the prior value before changing it so the destructor can restore or unset it; a
  // nullptr value means unset.
  explicit LocalIpVariable(const char* value) {
    if (const char* old = std::getenv(kLocalIpVariable)) old_ = old;
    if (value) kestra::test::SetTestVariable(kLocalIpVariable, value);
    else kestra::test::UnsetTestVariable(kLocalIpVariable);
  }
  ~LocalIpVariable() {
    if (old_) kestra::test::SetTestVariable(kLocalIpVariable, *old_);
    else kestra::test::UnsetTestVariable(kLocalIpVariable);
  }

 private:
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

TEST(CommandLine, LocalIpFromTheEnvironmentComesLast) {
  const std::string base = BuildDownloaderArguments(FlowParams());
  struct Case {
    const char* value;  // nullptr: unset
    std::string tail;
  };
  // Only a well-formed dotted IPv4 address is appended. Empty text, text with blanks that would
  // add more switches, a host name and an octet above 255 all leave the line unchanged.
  const Case cases[] = {
      {nullptr, ""},
      {"127.0.0.1", " -LocalIp 127.0.0.1"},
      {"", ""},
      {"127.0.0.1 -Dir /", ""},  // nothing may add words to the line
      {"localhost", ""},
      {"300.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    LocalIpVariable variable(c.value);
    EXPECT_EQ(BuildDownloaderCommandLine(kExe, FlowParams()), kExe + " " + base + c.tail);
    // The split words must contain a -LocalIp word exactly when a tail is expected.
    auto words = CommandLineArguments(kExe, BuildDownloaderCommandLine(kExe, FlowParams()));
    bool has = std::find(words.begin(), words.end(), "-LocalIp") != words.end();
    EXPECT_EQ(has, !c.tail.empty());
  }
  // An address in the parameters wins over the environment.
  LocalIpVariable variable("127.0.0.2");
  DownloaderParams params = FlowParams();
  params.local_ip = "127.0.0.3";
  EXPECT_EQ(BuildDownloaderCommandLine(kExe, params), kExe + " " + base + " -LocalIp 127.0.0.3");
}

TEST(CommandLine, TrailingBackslashesOfTheDirectoryAreRemoved) {
  DownloaderParams params = FlowParams();
  params.target_directory = "D:\\Vandor\\download\\\\\\";
  std::string line = BuildDownloaderArguments(params);
  // The prefix is 26 characters: -Dir, a blank, the quoted D:\Vandor\download and the following
  // blank. All the trailing backslashes are dropped.
  EXPECT_EQ(line.substr(0, 26), "-Dir \"D:\\Vandor\\download\" ");
  // A directory made only of backslashes becomes an empty quoted value.
  params.target_directory = "\\\\";
  EXPECT_EQ(BuildDownloaderArguments(params).substr(0, 8), "-Dir \"\" ");
}

TEST(CommandLine, OtherValuesAndSwitches) {
  DownloaderParams params = FlowParams();
  params.mode = "repair";
  params.download_limit = 300;
  // Values are written as given, including a negative limit and a zero list size, and a false
  // delete_download_info drops its switch.
  params.upload_limit = -1;
  params.http_threads = 8;
  params.p2p_upload_threads = 2;
  params.p2p_upload_list_size = 0;
  params.delete_download_info = false;
  EXPECT_EQ(BuildDownloaderArguments(params),
            "-Dir \"/games/vandor\\download\" -HttpUrl http://127.0.0.1:8080/burrow/patch/1.2.3"
            " -Torrent task.torrent -Mode repair -HttpThread 8 -P2PUploadThread 2"
            " -P2PUploadListSize 0 -DownloadLimit 300 -UploadLimit -1");
}

// The installation's key file reaches the core as one word, blanks and all;
// without one the switch is absent.
TEST(CommandLine, ReleaseKeyFileIsOneQuotedWord) {
  DownloaderParams params = FlowParams();
  EXPECT_EQ(BuildDownloaderArguments(params).find("-ReleaseKey"), std::string::npos);
  params.release_key_file = "/games/my vandor/release.pub";
  const std::string line = BuildDownloaderCommandLine(kExe, params);
  EXPECT_NE(line.find(" -ReleaseKey \"/games/my vandor/release.pub\""), std::string::npos) << line;
  // Splitting after the port is appended shows that the quoted path comes back as one word without
  // its quotes.
  const std::vector<std::string> words = CommandLineArguments(kExe, AppendInteractivePort(line, 10001));
  auto at = std::find(words.begin(), words.end(), "-ReleaseKey");
  ASSERT_NE(at, words.end());
  ASSERT_NE(at + 1, words.end());
  EXPECT_EQ(*(at + 1), "/games/my vandor/release.pub");
}

TEST(CommandLine, TaskUrlWithoutSlashGivesOnlyThePath) {
  DownloaderParams params = FlowParams();
  params.task_url = "task.torrent";
  // With no slash in the URL the whole argument string is empty, leaving only the executable and
  // its blank.
  EXPECT_EQ(BuildDownloaderCommandLine(kExe, params), kExe + " ");
  // The port switch starts with its own blank, so two blanks follow the executable.
  EXPECT_EQ(AppendInteractivePort(BuildDownloaderCommandLine(kExe, params), 23456),
            kExe + "  -InteractivePort 23456");
}

TEST(CommandLine, UrlEndingInSlashGivesAnEmptyTorrent) {
  DownloaderParams params = FlowParams();
  params.task_url = "http://127.0.0.1/dir/";
  // The URL loses its trailing slash, and the empty torrent name leaves two blanks before -Mode.
  EXPECT_NE(BuildDownloaderArguments(params).find("-HttpUrl http://127.0.0.1/dir -Torrent  -Mode"),
            std::string::npos);
}

TEST(CommandLine, PortSwitchIsAlwaysLast) {
  std::string line = AppendInteractivePort(BuildDownloaderCommandLine(kExe, FlowParams()), 10001);
  const std::string tail = " -DeleteDownloadInfo -InteractivePort 10001";
  ASSERT_GE(line.size(), tail.size());
  // The port switch follows even -DeleteDownloadInfo, the last switch the builder writes.
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(CommandLine, ArgumentsKeepTheExecutableWholeAndUnquoteTheDirectory) {
  DownloaderParams params = FlowParams();
  params.target_directory = "/home/a player/Vandor\\download\\";
  // The executable contains a blank but is expected back whole as the first word.
  const std::string exe = "/tmp/with blank/Korvel下载器-Vandor-1.0.exe";
  std::string line = AppendInteractivePort(BuildDownloaderCommandLine(exe, params), 12345);
  // The directory's trailing backslash is removed, and its quotes are stripped when the line is
  // split.
  std::vector<std::string> expected = {exe,
                                       "-Dir", "/home/a player/Vandor\\download",
                                       "-HttpUrl", "http://127.0.0.1:8080/burrow/patch/1.2.3",
                                       "-Torrent", "task.torrent",
                                       "-Mode",
                                       "-HttpThread", "4",
                                       "-P2PUploadThread", "6",
                                       "-P2PUploadListSize", "12",
                                       "-DownloadLimit", "1000000",
                                       "-UploadLimit", "1000000",
                                       "-DeleteDownloadInfo",
                                       "-InteractivePort", "12345"};
  EXPECT_EQ(CommandLineArguments(exe, line), expected);
}

TEST(CommandLine, EmptyQuotedValueStaysAnArgument) {
  // A quoted empty value yields an empty word rather than being skipped.
  EXPECT_EQ(CommandLineArguments("/x", "/x -Dir \"\" -Mode"),
            (std::vector<std::string>{"/x", "-Dir", "", "-Mode"}));
}

}  // namespace
}  // namespace kestra::dlctl
