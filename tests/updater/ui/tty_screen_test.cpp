// The terminal frontend as a person reads it: the updater's dialog drawn as
// one screen, and the plain lines written when the output is no terminal.
#include "updater/ui/tty_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "updater/app/dialog.h"
#include "updater/ui/dialog.h"
#include "updater/ui/tty_frontend.h"

namespace kestra::ui {
namespace {

// Turns a u8 literal into std::string by reinterpreting its bytes, since char8_t text does not
// convert to char implicitly.
std::string U(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Ends every line with "\n", so a search can run over the whole rendered screen; an empty vector
// gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Flushes before rewinding because the frontend writes through this same FILE; without the flush,
// buffered lines would be missing from what is read back.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  return out;
}

// Checks only the UTF-8 byte pattern: a lead byte of 0xxxxxxx, 110xxxxx, 1110xxxx or 11110xxx,
// followed by that many 10xxxxxx bytes.
bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // The continuation bytes must lie inside the string; for ASCII the added 1 makes this test
    // never fail. For example, "更" is E6 9B B4: with i=0 and extra=2, 2 >= 3 is false and it
    // passes, but cut to two bytes, 2 >= 2 rejects it.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Members are built in declaration order: the temporary file first, then the Lines-mode frontend
// writing into it, then the dialog reporting its changes to that frontend.
class TtyScreenTest : public ::testing::Test {
 protected:
  TtyScreenTest()
      : out_(std::tmpfile()),
        frontend_(nullptr, out_, TtyFrontend::Mode::Lines),
        dialog_(app::MainDialogTemplate(), &frontend_) {
    dialog_.SetTitle("《Vandor》更新");
    // Starts each test with these four texts empty instead of whatever the template holds.
    for (int id : {1002, 1003, 1004, 1005}) dialog_.SetText(id, "");
  }
  ~TtyScreenTest() override { std::fclose(out_); }

  std::FILE* out_;
  TtyFrontend frontend_;
  Dialog dialog_;
};

TEST_F(TtyScreenTest, ShowsWhatThePlayerNeedsAndNoIds) {
  dialog_.SetText(1002, "patch1.0.6.tq");
  dialog_.SetText(1003, "2097152 byte");
  dialog_.SetText(1020, "尊敬的玩家：\r\n本次维护已完成。\r\n");
  dialog_.SetText(1004, "开始下载 patch1.0.6.tq");
  dialog_.SetProgress(1000, 50);
  dialog_.SetText(1005, "1048576");
  dialog_.SetProgress(1001, 33);

  TtyScreen screen;
  screen.Observe(dialog_, 1000);
  // The counter grows by 524288 bytes in 2000 ms, which is 262144 B/s or 256.0 KB/s; the 524288
  // bytes still missing of 2097152 therefore take 00:00:02.
  dialog_.SetText(1005, "1572864");  // half a MiB more, two seconds later
  screen.Observe(dialog_, 3000);
  const std::string text = Joined(screen.Render(dialog_, 100));

  for (const char8_t* expected_u8 :
       {u8"《Vandor》更新", u8"更新包版本号", u8"patch1.0.6.tq", u8"2.0 MB (2097152 byte)", u8"尊敬的玩家：",
        u8"本次维护已完成。", u8" 50%  1.5 MB / 2.0 MB  256.0 KB/s  剩余 00:00:02", u8"更新进度", u8" 33%",
        u8"状态", u8"开始下载 patch1.0.6.tq", u8"1 补丁下载", u8"2 手动更新方法", u8"3 官方主页",
        u8"输入 c 并回车取消更新"}) {
    const std::string expected = U(expected_u8);
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Neither raw control ids nor control class names may reach the screen.
  EXPECT_EQ(text.find("[10"), std::string::npos) << text;
  EXPECT_EQ(text.find("Static"), std::string::npos) << text;
  EXPECT_TRUE(ValidUtf8(text));
  EXPECT_NEAR(screen.Rate(), 262144.0, 1.0);
}

// The counter wins over the bar when it is set; when it is empty, the bytes come from the bar, so
// 25% of 2097152 is 524288, shown as 512.0 KB.
TEST_F(TtyScreenTest, BytesCounterShowsWhatCameEvenWhenTheDialogClearedIt) {
  const struct {
    int bar;
    const char* counter;  // the dialog's text; empty when it cleared it
    const char* shown;
  } cases[] = {
      {0, "", "  0 B / 2.0 MB"},
      {50, "1048576", "  1.0 MB / 2.0 MB"},
      {50, "1572864", "  1.5 MB / 2.0 MB"},  // the counter is finer than the bar
      {25, "", "  512.0 KB / 2.0 MB"},
      {100, "", "  2.0 MB / 2.0 MB"},  // a package complete
  };
  dialog_.SetText(1003, "2097152 byte");
  for (const auto& c : cases) {
    dialog_.SetProgress(1000, c.bar);
    dialog_.SetText(1005, c.counter);
    TtyScreen screen;
    const std::string text = Joined(screen.Render(dialog_, 100));
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.bar << " " << c.counter << "\n" << text;
  }
}

// Every line stays within min(columns, kTtyMaxColumns) - 1 display columns, wide characters
// counting two, and is never cut inside a character.
TEST_F(TtyScreenTest, InstallingHidesTheCancelHintAndKeepsLinesInsideTheWidth) {
  dialog_.SetText(1020, std::string(300, 'x') + "\r\n" + "很长的一行" + std::string(200, 'y'));
  dialog_.SetText(1006, "安装中");
  dialog_.SetVisible(1008, false);
  dialog_.SetProgress(1001, 100);
  for (int columns : {40, 80, 200}) {
    TtyScreen screen;
    std::vector<std::string> lines = screen.Render(dialog_, columns);
    const std::string text = Joined(lines);
    EXPECT_NE(text.find(U(u8"安装中")), std::string::npos) << text;
    EXPECT_NE(text.find(U(u8"正在安装，请勿关闭")), std::string::npos) << text;
    EXPECT_EQ(text.find(U(u8"取消更新")), std::string::npos) << text;
    for (const std::string& line : lines) {
      EXPECT_LE(DisplayWidth(line), std::min(columns, kTtyMaxColumns) - 1) << line;
      EXPECT_TRUE(ValidUtf8(line)) << line;
    }
  }
}

// 100000 bytes in 300 ms is too short a span to give a rate. At 2000 ms, 2000000 bytes over 2 s
// gives 1000000 B/s. An emptied counter starts the next package from zero.
TEST_F(TtyScreenTest, RateRestartsWithEachPackageAndNeedsTime) {
  TtyScreen screen;
  dialog_.SetText(1005, "1000000");
  screen.Observe(dialog_, 0);
  dialog_.SetText(1005, "1100000");
  screen.Observe(dialog_, 300);
  EXPECT_EQ(screen.Rate(), 0) << "too short a span to tell";
  dialog_.SetText(1005, "3000000");
  screen.Observe(dialog_, 2000);
  EXPECT_NEAR(screen.Rate(), 1000000.0, 1.0);
  dialog_.SetText(1005, "");  // the next package
  screen.Observe(dialog_, 2500);
  EXPECT_EQ(screen.Rate(), 0);
}

// "c" works in either case and with spaces around it; digits number the visible links in order; a
// control's own id is also accepted; anything else gives -1.
TEST_F(TtyScreenTest, KeysPressControls) {
  const struct {
    const char* line;
    int control;
  } cases[] = {{"c", 1008}, {"C", 1008}, {" c ", 1008}, {"1", 1010}, {"3", 1012},
               {"5", 1021}, {"6", -1},   {"0", -1},     {"1008", 1008}, {"", -1},
               {"x", -1},   {"12345678", -1}, {"-1", -1}};
  for (const auto& c : cases) EXPECT_EQ(ControlForKey(dialog_, c.line), c.control) << c.line;
  dialog_.SetVisible(1010, false);  // links are numbered as shown
  EXPECT_EQ(ControlForKey(dialog_, "1"), 1011);
}

// Lines mode repeats no unchanged text and writes a progress line only on reaching a new tenth: of
// 0, 3, 9, 10, 15, 55 and 100, only 10, 55 and 100 print. The byte counter prints nothing, and
// notice lines are split at \r\n and indented.
TEST_F(TtyScreenTest, PlainLinesNameWhatChangedOncePerTenth) {
  dialog_.SetText(1002, "patch1.0.5.tq");
  dialog_.SetText(1004, "开始下载 patch1.0.5.tq");
  dialog_.SetText(1004, "开始下载 patch1.0.5.tq");  // unchanged: no second line
  dialog_.SetText(1005, "12345");                  // the bar tells it
  for (int p : {0, 3, 9, 10, 15, 55, 100}) dialog_.SetProgress(1000, p);
  dialog_.SetText(1020, "第一行\r\n第二行");
  const std::string out = ReadAll(out_);
  EXPECT_EQ(out, U(u8"=== 《Vandor》更新 ===\n"
                   u8"更新包: patch1.0.5.tq\n"
                   u8"状态: 开始下载 patch1.0.5.tq\n"
                   u8"下载 10%\n"
                   u8"下载 55%\n"
                   u8"下载 100%\n"
                   u8"公告:\n"
                   u8"  第一行\n"
                   u8"  第二行\n"));
}

// "更新ab" is 2+2+1+1 = 6 columns, and fitting it to 3 keeps only "更". 1536 bytes is 1.5 KB, 3725 s
// is 1 h 2 min 5 s, and 2^30 s is capped at 99:59:59.
TEST(TtyWidth, CountsWideCharactersTwice) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth(reinterpret_cast<const char*>(u8"更新ab")), 6);
  EXPECT_EQ(FitWidth(reinterpret_cast<const char*>(u8"更新ab"), 3), reinterpret_cast<const char*>(u8"更"));
  EXPECT_EQ(HumanBytes(512), "512 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KB");
  EXPECT_EQ(HumanDuration(3725), "01:02:05");
  EXPECT_EQ(HumanDuration(1u << 30), "99:59:59");
}

}  // namespace
}  // namespace kestra::ui
