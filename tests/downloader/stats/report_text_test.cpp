// The report text: which sections each mask bit selects, their order and
// their bounds, the averages of the speed history, and the report bodies.
#include <gtest/gtest.h>

#include "downloader/stats/http_report.h"
#include "downloader/stats/report_endpoints.h"
#include "downloader/stats/report_text.h"
#include "downloader/stats/speed_history.h"
#include "tests/support/temp_dir.h"

namespace zelt {
namespace {

class FixedSources : public IReportSources {
 public:
  std::string BlockStates() override { return "data\\a.pak\n5A\n"; }
  std::vector<std::int32_t> StateHistory() override { return {0, 1, 14}; }
  ReportEntries ConfigurationEntries() override { return {{"下载器版本", "27233"}, {"HTTP下载线程数", "4"}}; }
  ReportEntries StatisticsEntries() override { return {{"用户ID", "42"}, {"CDN请求次数", "3"}}; }
};

std::string Text(std::int32_t mask) {
  FixedSources sources;
  ReportBook book;
  CollectSections(book, mask, sources);
  return book.Render();
}

TEST(ReportText, EachMaskBitSelectsItsSection) {
  struct Case {
    std::int32_t mask;
    std::vector<std::string> present, absent;
  } cases[] = {
      {0, {}, {"[文件块状态]", "[状态切换过程]", "[下载器版本]", "[用户ID]"}},
      {1, {"[文件块状态]\ndata\\a.pak\n5A\n\n"}, {"[状态切换过程]", "[下载器版本]", "[用户ID]"}},
      {2, {"[状态切换过程]\nBEGIN PARSE_PARA DOWNLOADING \n"}, {"[文件块状态]", "[下载器版本]", "[用户ID]"}},
      {4, {"[下载器版本]\n27233\n", "[HTTP下载线程数]\n4\n"}, {"[文件块状态]", "[状态切换过程]", "[用户ID]"}},
      {8, {"[用户ID]\n42\n", "[CDN请求次数]\n3\n"}, {"[文件块状态]", "[状态切换过程]", "[下载器版本]"}},
      {15, {"[文件块状态]", "[状态切换过程]", "[下载器版本]", "[用户ID]"}, {}},
  };
  for (const Case& c : cases) {
    const std::string text = Text(c.mask);
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.mask << ": " << p;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.mask << ": " << a;
  }
  EXPECT_EQ(Text(0), "");
}

TEST(ReportText, StateHistoryNamesEachStateWithABlank) {
  EXPECT_EQ(StateHistoryText({0, 14, 15}), "BEGIN DOWNLOADING DOWNLOAD_COMPLETED ");
  EXPECT_EQ(StateHistoryText({}), "");
}

TEST(ReportText, MinusOneStandsForEverySectionWhenStalledAndStatisticsAtTheEnd) {
  EXPECT_EQ(EffectiveMask(-1, kStallReportAll), 15);
  EXPECT_EQ(EffectiveMask(-1, kServerReportAll), 8);
  EXPECT_EQ(EffectiveMask(6, kServerReportAll), 6);
  EXPECT_EQ(Text(EffectiveMask(-1, kStallReportAll)), Text(15));
  const std::string end = Text(EffectiveMask(-1, kServerReportAll));
  EXPECT_NE(end.find("[用户ID]"), std::string::npos);
  EXPECT_EQ(end.find("[文件块状态]"), std::string::npos);
  EXPECT_EQ(end.find("[下载器版本]"), std::string::npos);
}

TEST(ReportText, LabelsInByteOrderAndALabelAddedTwiceKeepsTheLastValue) {
  ReportBook book;
  book.Add("b", "2");
  book.Add("a", "1");
  book.Add("c", "3");
  book.Add("b", "two");
  EXPECT_EQ(book.Render(), "[a]\n1\n[b]\ntwo\n[c]\n3\n");
}

TEST(ReportText, BoundedAgainstHostileInput) {
  ReportBook book;
  for (std::size_t i = 0; i < kMaxReportEntries + 50; ++i) book.Add("label" + std::to_string(i), "v");
  EXPECT_EQ(book.size(), kMaxReportEntries);
  book.Add("label0", std::string(kMaxReportValueBytes + 10, 'x'));  // an existing label still takes a value
  EXPECT_EQ(book.size(), kMaxReportEntries);
  ReportBook names;
  names.Add(std::string(kMaxReportLabelBytes * 4, 'n'), "v");
  EXPECT_EQ(names.Render().size(), kMaxReportLabelBytes + 2 + 1 + 1 + 1);
  EXPECT_LT(book.Render().size(), kMaxReportValueBytes + kMaxReportEntries * (kMaxReportLabelBytes + 8));
}

TEST(SpeedHistory, TenAveragesOverTheLastTwentyToTwoHundredSeconds) {
  SpeedHistory h;
  auto averages = h.Averages();
  for (float v : averages) EXPECT_EQ(v, -1.0f);
  // 40 seconds at 10 kB/s, then 20 at 40 kB/s.
  for (int i = 0; i < 40; ++i) h.Add(i, 10.0f, 0.0f);
  for (int i = 40; i < 60; ++i) h.Add(i, 40.0f, 0.0f);
  averages = h.Averages();
  EXPECT_EQ(averages[0], 40.0f);          // last 20
  EXPECT_EQ(averages[1], 25.0f);          // last 40
  EXPECT_EQ(averages[2], 20.0f);          // last 60
  for (std::size_t i = 3; i < averages.size(); ++i) EXPECT_EQ(averages[i], -1.0f) << i;
  for (int i = 60; i < 500; ++i) h.Add(i, 1.0f, 0.0f);
  EXPECT_EQ(h.size(), kStatHistorySeconds);
  averages = h.Averages();
  for (float v : averages) EXPECT_EQ(v, 1.0f);
  std::size_t n = 0;
  EXPECT_EQ(h.RecentAverage(kStatRecentSamples, n), 1.0);
  EXPECT_EQ(n, kStatRecentSamples);
}

TEST(HttpReport, CodeByKind) {
  const std::pair<int, int> cases[] = {{0, 3003}, {1, 3003}, {2, 3001}, {3, 3002}, {4, 0}, {-1, 0}};
  for (auto [kind, code] : cases) EXPECT_EQ(TracertCode(kind), code) << kind;
}

TEST(HttpReport, Bodies) {
  const ReportOrigin origin{"127.0.0.5", "127.0.0.53"};
  EXPECT_EQ(ReportBody(origin, "[a]\n1\n", 2, "patch"),
            "clientip=127.0.0.5&dns=127.0.0.53&proj=patch&tracert=[a]\n1\n[TracertCode]\n3001");
  kestra::test::TempDir dir;
  dir.Write("small.dmp", std::string("MDMP\0\x01", 6));
  EXPECT_EQ(ReportFileBody(origin, dir / "small.dmp", 3, "patch"),
            "clientip=127.0.0.5&dns=127.0.0.53&proj=patch&tracert=" + (dir / "small.dmp") +
                "\n[TracertCode]\n3002&dump=" + std::string("MDMP\0\x01", 6));
}

TEST(HttpReport, AFileAboveTheBoundIsNotSentAndTheReportSaysSo) {
  kestra::test::TempDir dir;
  const ReportOrigin origin{"127.0.0.5", "127.0.0.53"};
  struct Case {
    const char* name;
    std::size_t size;
    bool sent;
  } cases[] = {{"at the bound", 64, true}, {"one byte over", 65, false}};
  for (const Case& c : cases) {
    dir.Write("crash.dmp", std::string(c.size, 'Z'));
    const std::string body = ReportFileBody(origin, dir / "crash.dmp", 1, "patch", 64);
    EXPECT_EQ(body.find(std::string(c.size, 'Z')) != std::string::npos, c.sent) << c.name;
    EXPECT_EQ(body.find("too large") != std::string::npos, !c.sent) << c.name;
  }
  EXPECT_NE(ReportFileBody(origin, dir / "missing.dmp", 1, "patch").find("&dump=(file unreadable)"), std::string::npos);
  EXPECT_EQ(kMaxReportFileBytes, 8u * 1024 * 1024);
}

TEST(ReportEndpoints, CredentialsAndLoopbackOnlyOverrides) {
  std::string url, credentials;
  ASSERT_TRUE(SplitReportUrl("http://kestrar:kestra-report15@127.0.0.1:81/update.php", url, credentials));
  EXPECT_EQ(url, "http://127.0.0.1:81/update.php");
  EXPECT_EQ(credentials, "kestrar:kestra-report15");
  EXPECT_FALSE(SplitReportUrl("http://127.0.0.1:81/update.php", url, credentials));
  EXPECT_FALSE(SplitReportUrl("ftp://a:b@127.0.0.1/x", url, credentials));
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/query", true},
      {"http://u:p@127.3.2.1:81/update.php", true},
      {"http://10.0.0.1/query", false},
      {"http://localhost/query", false},
      {"http://u:p@192.168.1.1:81/update.php", false},
      {"127.0.0.1/query", false},
  };
  for (auto [text, loopback] : cases) EXPECT_EQ(IsLoopbackHttpUrl(text), loopback) << text;
  const StatEndpoints built = BuiltInStatEndpoints();
  EXPECT_TRUE(IsLoopbackHttpUrl(built.query_url));
  EXPECT_TRUE(SplitReportUrl(built.report_url, url, credentials));
  EXPECT_TRUE(IsLoopbackHttpUrl(url));
}

}  // namespace
}  // namespace zelt
