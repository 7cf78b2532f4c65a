/*
 * Checks how ParseParameters fills Parameters from a command line, and the NormalizeDir and
 * LegacyRandom helpers it relies on. Parse puts a program name in front of each argument list and
 * always passes 4242 as the second argument; without -Dir that number comes back as the default
 * directory. The tests cover the defaults, the range and format rules for each kind of value, what
 * happens when a value is missing, overlong or is really the next switch, and the fixed order in
 * which HTTP URLs come out. LegacyRandom's unseeded sequence is pinned because the UDP port draw
 * and the URL shuffle take values from it in turn.
 */
#include "downloader/services/parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelt {
namespace {

// Takes the arguments by value, so the inserted program name never reaches the caller's vector. A
// failed parse is reported by EXPECT_TRUE, but the test still goes on with whatever p holds.
Parameters Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kestra-downloader");
  Parameters p;
  EXPECT_TRUE(ParseParameters(args, 4242, p));
  return p;
}

// These are the first six values from an unseeded generator. The URL shuffle test below works its
// expected order out from the second to the fourth of them.
TEST(LegacyRandomTest, UnseededSequence) {
  LegacyRandom r;
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724};
  for (int e : expected) EXPECT_EQ(r.Next(), e);
}

TEST(ParametersTest, DefaultsWithoutArguments) {
  Parameters p = Parse({});
  EXPECT_EQ(p.pgmname, "kestra-downloader");
  // With no -Dir, current_dir is the number given to ParseParameters with one backslash added.
  EXPECT_EQ(p.current_dir, "4242\\");
  EXPECT_EQ(p.udp_port, 10041);
  EXPECT_EQ(p.tcp_listen_port, 0);
  // The defaults are 131072 = 128 * 1024 and 262144 = 256 * 1024.
  EXPECT_EQ(p.upload_limit, 131072u);
  EXPECT_EQ(p.download_limit, 262144u);
  EXPECT_EQ(p.http_thread_num, 4);
  EXPECT_FALSE(p.has_http_url);
  EXPECT_EQ(p.upload_thread_num, 10);
  EXPECT_EQ(p.max_wait_task, 10);
  EXPECT_EQ(p.report_percent_interval, 5);
  EXPECT_EQ(p.out_info_level, 0);
  EXPECT_EQ(p.log_level, 5);
  EXPECT_EQ(p.max_upload_num, 20);
  EXPECT_EQ(p.max_download_num, 256);
  EXPECT_EQ(p.max_ip_conn_num, 4);
  EXPECT_EQ(p.mode, kModeUpdate);
  EXPECT_EQ(p.fsys_mode, 1);
  EXPECT_TRUE(p.show_dump_dlg);
  EXPECT_TRUE(p.http_report);
  EXPECT_TRUE(p.using_upnp);
  EXPECT_FALSE(p.interactive_port.has_value());
  EXPECT_EQ(p.max_old_log, 10);
  Parameters empty;
  // An argument list with not even a program name makes ParseParameters fail.
  EXPECT_FALSE(ParseParameters({}, 1, empty));
}

TEST(ParametersTest, LocalIpTakesOnlyADottedIpv4Address) {
  // An empty expected string means local_ip stays unset. Rejected values include too few parts, an
  // octet over 255, five parts, a trailing space, letters and a four-digit octet, and a missing
  // value. The last case shows that a following switch is never taken as the address.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"-LocalIp", "127.0.0.1"}, "127.0.0.1"},
      {{"-LocalIp", "127.1.2.255"}, "127.1.2.255"},
      {{"-LocalIp", "127.1"}, ""},
      {{"-LocalIp", "256.0.0.1"}, ""},
      {{"-LocalIp", "1.2.3.4.5"}, ""},
      {{"-LocalIp", "1.2.3.4 "}, ""},
      {{"-LocalIp", "a.b.c.d"}, ""},
      {{"-LocalIp", "0001.2.3.4"}, ""},
      {{"-LocalIp"}, ""},
      {{"-LocalIp", "-HttpThread", "3"}, ""},
  };
  for (const auto& [args, ip] : cases) {
    // The streamed text names the value under test, or is empty when the switch had no value.
    EXPECT_EQ(Parse(args).local_ip, ip) << (args.size() > 1 ? args[1] : "");
  }
}

// The switch asks for signatures even when its value is missing or was
// dropped as overlong: the key never falls silently away.
TEST(ParametersTest, ReleaseKeyFile) {
  struct Case {
    std::vector<std::string> args;
    bool required;
    std::string file;
  };
  // Surrounding quotes are stripped, so a path with a space survives whole. A value of
  // kMaxValueBytes + 1 bytes leaves the file empty while still setting release_key_required.
  const Case cases[] = {
      {{}, false, ""},
      {{"-ReleaseKey", "/games/vandor/release.pub"}, true, "/games/vandor/release.pub"},
      {{"-ReleaseKey", "\"/games/my vandor/release.pub\""}, true, "/games/my vandor/release.pub"},
      {{"-ReleaseKey"}, true, ""},
      {{"-ReleaseKey", "-HttpThread", "3"}, true, ""},
      {{"-ReleaseKey", std::string(kMaxValueBytes + 1, 'k')}, true, ""},
  };
  for (const Case& c : cases) {
    const Parameters p = Parse(c.args);
    EXPECT_EQ(p.release_key_required, c.required) << c.args.size();
    EXPECT_EQ(p.release_key_file, c.file) << c.args.size();
  }
}

TEST(ParametersTest, DefaultUdpPortIsTheSameInEveryRun) {
  // Three parses in one process, with -HttpUrl present, all give 10041, so the port does not drift
  // between runs.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(Parse({"-HttpUrl", "http://127.0.0.1/"}).udp_port, 10041);
}

// Limits are read as KiB and multiplied by 1024: upload "2" is raised to 3 * 1024 and download "5"
// to 10 * 1024. Both "5000000" and "2000000" are cut to 1048576 KiB. "12abc", a missing value, TCP
// 70000, UDP 0 and intervals 0 and 101 all keep their defaults, while interval 100 is accepted.
TEST(ParametersTest, NumericRules) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t upload, download;
    std::uint16_t tcp, udp;
    std::int32_t report;
  };
  const Case cases[] = {
      {{"-UploadLimit", "1000000"}, 1024000000u, 262144u, 0, 10041, 5},
      {{"-UploadLimit", "2"}, 3u * 1024, 262144u, 0, 10041, 5},
      {{"-UploadLimit", "5000000"}, 1048576u * 1024, 262144u, 0, 10041, 5},
      {{"-DownloadLimit", "5"}, 131072u, 10u * 1024, 0, 10041, 5},
      {{"-DownloadLimit", "2000000"}, 131072u, 1048576u * 1024, 0, 10041, 5},
      {{"-DownloadLimit", "12abc"}, 131072u, 262144u, 0, 10041, 5},  // not a number
      {{"-UploadLimit"}, 131072u, 262144u, 0, 10041, 5},              // no value
      {{"-LocalTcp", "70000"}, 131072u, 262144u, 0, 10041, 5},
      {{"-LocalTcp", "8080", "-LocalUdp", "20000"}, 131072u, 262144u, 8080, 20000, 5},
      {{"-LocalUdp", "0"}, 131072u, 262144u, 0, 10041, 5},
      {{"-ReportPercentInterval", "0"}, 131072u, 262144u, 0, 10041, 5},
      {{"-ReportPercentInterval", "101"}, 131072u, 262144u, 0, 10041, 5},
      {{"-ReportPercentInterval", "100"}, 131072u, 262144u, 0, 10041, 100},
  };
  for (const Case& c : cases) {
    Parameters p = Parse(c.args);
    // Labels each failure with the switch under test.
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(p.upload_limit, c.upload);
    EXPECT_EQ(p.download_limit, c.download);
    EXPECT_EQ(p.tcp_listen_port, c.tcp);
    EXPECT_EQ(p.udp_port, c.udp);
    EXPECT_EQ(p.report_percent_interval, c.report);
  }
}

// -Mode with no value does not swallow the next switch. Mode names are matched case-sensitively,
// so "Download" keeps kModeUpdate. A thread count of 100000 is rejected and the default 4 stays.
TEST(ParametersTest, ModeWithoutValueThenHttpThread) {
  Parameters p = Parse({"-Mode", "-HttpThread", "4"});
  EXPECT_EQ(p.mode, kModeUpdate);
  EXPECT_EQ(p.http_thread_num, 4);
  EXPECT_EQ(Parse({"-Mode", "download"}).mode, kModeDownload);
  EXPECT_EQ(Parse({"-Mode", "repair"}).mode, kModeRepair);
  EXPECT_EQ(Parse({"-Mode", "Download"}).mode, kModeUpdate);
  EXPECT_EQ(Parse({"-HttpThread", "8"}).http_thread_num, 8);
  EXPECT_EQ(Parse({"-HttpThread", "100000"}).http_thread_num, 4);  // absurd: ignored
}

// Normalising trims whitespace and quotes, turns '/' into '\\', collapses runs of separators and
// ends with exactly one backslash. An empty value, or only a space inside quotes, gives an empty
// directory.
TEST(ParametersTest, DirNormalisation) {
  struct Case {
    const char* value;
    const char* dir;
  };
  const Case cases[] = {
      {"C:\\game\\dl\\", "C:\\game\\dl\\"},
      {"C:\\game\\dl", "C:\\game\\dl\\"},
      {"C:\\game\\\\dl", "C:\\game\\dl\\"},
      {"/tmp/a/b", "\\tmp\\a\\b\\"},
      {"/tmp//a/\\b\\/c/", "\\tmp\\a\\b\\c\\"},
      {" \t\"/tmp/quoted\"\r\n", "\\tmp\\quoted\\"},
      {"rel", "rel\\"},
      {"dl\\\\", "dl\\"},
      {"", ""},
      {"\" \"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeDir(c.value), c.dir) << c.value;
    // The same results come back through -Dir. An empty -Dir value therefore yields "" rather than
    // the default "4242\\".
    EXPECT_EQ(Parse({"-Dir", c.value}).current_dir, c.dir) << c.value;
  }
}

TEST(ParametersTest, PostfixAndTaskName) {
  EXPECT_EQ(Parse({"-Postfix", "a:b*c\"d/e<f>g?h\\i|j"}).postfix, "a-b-c-d-e-f-g-h-i-j");
  EXPECT_EQ(Parse({"-Postfix", "12:30"}).postfix, "12-30");
  Parameters p = Parse({"-Torrent", "patch1.2.3.torrent"});
  EXPECT_EQ(p.torrent_path, "patch1.2.3.torrent");
  // The task name is the torrent path cut at its first '.'. A path with no dot is used whole.
  EXPECT_EQ(p.task_name, "patch1");
  EXPECT_EQ(Parse({"-Torrent", "plain"}).task_name, "plain");
}

TEST(ParametersTest, HttpUrlsAreShuffledTheSameWayEveryTime) {
  std::vector<std::string> args = {"-HttpUrl", "u0", "u1", "u2", "u3"};
  // After the draw for the UDP port: 18467 % 2 = 1, 6334 % 3 = 1, 26500 % 4 = 0.
  const std::vector<std::string> expected = {"u3", "u2", "u1", "u0"};
  EXPECT_EQ(Parse(args).http_urls, expected);
  // A second identical call gives the same order, so no generator state carries over from the
  // first parse.
  EXPECT_EQ(Parse(args).http_urls, expected);
  EXPECT_TRUE(Parse(args).has_http_url);
  EXPECT_EQ(Parse({"-HttpUrl", "only"}).http_urls, std::vector<std::string>{"only"});
  // -HttpUrl with no values, or followed straight by another switch, leaves has_http_url false.
  EXPECT_FALSE(Parse({"-HttpUrl"}).has_http_url);
  EXPECT_FALSE(Parse({"-HttpUrl", "-Dir", "x"}).has_http_url);
}

TEST(ParametersTest, SyntaxFlagsAndSwitches) {
  // -P2PUploadThread sets upload_thread_num and -P2PUploadListSize sets max_wait_task; the field
  // names do not match the switch names.
  Parameters p = Parse({"stray", "-", "-NotUsingUPnP", "-DeleteDownloadInfo", "-OnlyLocalConfig",
                        "-InfoFolderHidden", "-GenerateDownloadInfo", "-ShowDumpDlg", "0",
                        "-HttpReport", "0", "-InteractivePort", "12345", "-id", "abc",
                        "-UPnPText", "upnp", "-MaxOldLog", "3", "-LogLevel", "2",
                        "-OutInfoLevel", "5", "-MaxUploadNum", "7", "-MaxDownloadNum", "9", "-MaxIpConnNum", "2",
                        "-P2PUploadThread", "6", "-P2PUploadListSize", "12", "-Fsys", "0"});
  EXPECT_FALSE(p.using_upnp);
  EXPECT_TRUE(p.delete_download_info);
  EXPECT_TRUE(p.only_local_config);
  EXPECT_TRUE(p.info_folder_hidden);
  EXPECT_TRUE(p.generate_download_info);
  EXPECT_FALSE(p.show_dump_dlg);
  EXPECT_FALSE(p.http_report);
  EXPECT_EQ(p.interactive_port, std::optional<std::uint16_t>(12345));
  EXPECT_EQ(p.id, "abc");
  EXPECT_EQ(p.upnp_text, "upnp");
  EXPECT_EQ(p.max_old_log, 3);
  EXPECT_EQ(p.log_level, 2);
  EXPECT_EQ(p.out_info_level, 5);
  EXPECT_EQ(p.max_upload_num, 7);
  EXPECT_EQ(p.max_download_num, 9);
  EXPECT_EQ(p.max_ip_conn_num, 2);
  EXPECT_EQ(p.upload_thread_num, 6);
  EXPECT_EQ(p.max_wait_task, 12);
  EXPECT_EQ(p.fsys_mode, 0);
  EXPECT_EQ(p.current_dir, "4242\\");  // "stray" and "-" are no parameters

  // Switches with unreadable values, and ports out of range.
  Parameters q = Parse({"-ShowDumpDlg", "no", "-HttpReport", "7", "-InteractivePort", "70000"});
  // Only "0" turns these switches off; "no" and "7" leave them at their true defaults.
  EXPECT_TRUE(q.show_dump_dlg);
  EXPECT_TRUE(q.http_report);
  // 70000 is outside 16 bits, and 0 and a missing value are refused too, so the port stays unset.
  EXPECT_FALSE(q.interactive_port.has_value());
  EXPECT_FALSE(Parse({"-InteractivePort", "0"}).interactive_port.has_value());
  EXPECT_FALSE(Parse({"-InteractivePort"}).interactive_port.has_value());
  // An overlong value is dropped whole; the next value counts instead.
  Parameters r = Parse({"-Dir", std::string(kMaxValueBytes + 1, 'a'), "short"});
  EXPECT_EQ(r.current_dir, "short\\");
  // With nothing after the dropped value, the default directory stays.
  EXPECT_EQ(Parse({"-Dir", std::string(kMaxValueBytes + 1, 'a')}).current_dir, "4242\\");
  // Parameter names are case-sensitive; an unknown one is ignored.
  EXPECT_EQ(Parse({"-dir", "x", "-Unknown", "1"}).current_dir, "4242\\");
}

}  // namespace
}  // namespace zelt
