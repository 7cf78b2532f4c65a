// The updater's main dialog in the Windows window, driven the way an update
// drives it: a worker posts the package name, the total size and a status
// text and sends a progress message; the notice arrives from the notice
// thread. A second thread reads what the window's own controls show (through
// the window functions, not through the dialog's model) and writes it to a
// report file; the test outside presses the buttons. After the dialog has
// ended, the error message of a failed package is shown.
//
//   window_check INSTALL_DIR REPORT_FILE
//
// The report is UTF-8, one "key=value" a line; "ready" once the window shows
// the progress, "ended" after the dialog, "done" at the end.
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/wide.h"
#include "updater/app/dialog.h"
#include "updater/app/error_report.h"
#include "updater/ui/frontend.h"
#include "updater/ui/gui/gui_frontend.h"
#include "updater/ui/main_dialog_ids.h"

namespace {

using namespace kestra;

constexpr char kTitle[] = "《Vandor》更新";
constexpr char kPackage[] = "patch1.0.6.tq";
constexpr char kSpeedLine[] = "下: 12.50kB/s    上: 3.25kB/s    剩余时间: 00:01:20 (50.00%)";
constexpr char kNotice[] =
    "亲爱的玩家：\r\n本周四 08:00-10:00 停机维护。\r\n维护期间无法登录游戏。\r\nVandor运营团队";
constexpr char kFailedPackage[] = "下载patch1.0.6.tq失败";
constexpr auto kNoticeWait = std::chrono::seconds(20);

std::mutex g_report_mutex;
std::FILE* g_report = nullptr;

// Line breaks of a value are written as "\n", so that every key is one line.
void Report(const std::string& key, const std::string& value_utf8) {
  std::string value;
  for (char c : value_utf8) {
    if (c == '\n') {
      value += "\\n";
    } else if (c != '\r') {
      value += c;
    }
  }
  std::lock_guard<std::mutex> lock(g_report_mutex);
  std::fprintf(g_report, "%s=%s\n", key.c_str(), value.c_str());
  std::fflush(g_report);
}

void ReportLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  std::fprintf(g_report, "%s\n", line);
  std::fflush(g_report);
}

std::string ItemText(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  if (item == nullptr) return "<missing>";
  wchar_t buffer[4096] = {};
  SendMessageW(item, WM_GETTEXT, sizeof buffer / sizeof buffer[0], reinterpret_cast<LPARAM>(buffer));
  return platform::win::Utf8(buffer);
}

// The window frontend with the dialog's timer 2 (the notice box's repaint)
// noted in the report: the box's mouse input reaches the dialog, which sets
// the timer and, when it fires, redraws the area under the box and kills it.
class NoticeTimerRecorder : public ui::Frontend {
 public:
  explicit NoticeTimerRecorder(std::unique_ptr<ui::Frontend> window) : window_(std::move(window)) {}
  ui::Answer ShowMessageBox(ui::Dialog* owner, std::string_view text, std::string_view caption,
                            ui::Buttons buttons, ui::Icon icon) override {
    return window_->ShowMessageBox(owner, text, caption, buttons, icon);
  }
  void WaitForEvents(ui::Dialog& d, int timeout_ms) override { window_->WaitForEvents(d, timeout_ms); }
  void Wake() override { window_->Wake(); }
  void DialogShown(ui::Dialog& d) override { window_->DialogShown(d); }
  void DialogEnded(ui::Dialog& d, int result) override { window_->DialogEnded(d, result); }
  void TitleChanged(ui::Dialog& d, std::string_view title) override { window_->TitleChanged(d, title); }
  void TextChanged(ui::Dialog& d, int c, std::string_view text) override { window_->TextChanged(d, c, text); }
  void VisibleChanged(ui::Dialog& d, int c, bool visible) override { window_->VisibleChanged(d, c, visible); }
  void EnabledChanged(ui::Dialog& d, int c, bool enabled) override { window_->EnabledChanged(d, c, enabled); }
  void ProgressChanged(ui::Dialog& d, int c, int value) override { window_->ProgressChanged(d, c, value); }
  void ImageChanged(ui::Dialog& d, int c) override { window_->ImageChanged(d, c); }
  void Invalidate(ui::Dialog& d, int c) override { window_->Invalidate(d, c); }
  void UrlOpened(std::string_view url) override { window_->UrlOpened(url); }
  void TimerSet(ui::Dialog& d, int id, int period_ms) override {
    window_->TimerSet(d, id, period_ms);
    if (id == kNoticeTimer) ReportLine("notice_timer_set");
  }
  void TimerKilled(ui::Dialog& d, int id) override {
    window_->TimerKilled(d, id);
    if (id == kNoticeTimer) ReportLine("notice_timer_killed");
  }

 private:
  static constexpr int kNoticeTimer = 2;
  std::unique_ptr<ui::Frontend> window_;
};

// The worker stands for the update session: what it posts and sends is what
// the session and the download monitor post and send.
struct FakeSession {
  std::mutex mutex;
  std::condition_variable cv;
  bool cancelled = false;
  std::atomic<bool> progress_shown{false};
  std::atomic<int> quit_requests{0};

  std::thread Start(app::CkestraDlg& dialog) {
    return std::thread([this, &dialog] {
      dialog.Post(kMsgStatusText, 1, app::NewTextParam(kPackage));
      dialog.Post(kMsgTotalSize, 0, app::NewSizeParam(1000000));
      dialog.Post(kMsgStatusText, 0, app::NewTextParam("正在下载更新包..."));
      dialog.Send(kMsgProgress, 50, app::NewTextParam(kSpeedLine));
      progress_shown = true;
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [this] { return cancelled; });
    });
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    cv.notify_all();
  }
};

// Reads the window once the progress is shown and the notice has arrived.
void InspectWindow(FakeSession& session) {
  const std::wstring title = platform::win::Wide(kTitle);
  HWND dialog = nullptr;
  const auto give_up = std::chrono::steady_clock::now() + kNoticeWait;
  for (;;) {
    if (dialog == nullptr) dialog = FindWindowW(nullptr, title.c_str());
    if (dialog != nullptr && session.progress_shown && !ItemText(dialog, kIdNotice).empty()) break;
    if (std::chrono::steady_clock::now() > give_up) {
      ReportLine(dialog == nullptr ? "error=no window with the dialog's title" : "error=no notice in time");
      ReportLine("ready");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wchar_t caption[256] = {};
  GetWindowTextW(dialog, caption, 256);
  Report("title", platform::win::Utf8(caption));
  for (int id : {kIdPackageName, kIdTotalSize, kIdDownloaded, kIdStatusLine, kIdProgressLabel, kIdNotice,
                 kIdHomeLink})
    Report(std::to_string(id), ItemText(dialog, id));
  for (int id : {kIdDownloadBar, kIdInstallBar}) {
    HWND bar = GetDlgItem(dialog, id);
    Report(std::to_string(id), bar == nullptr ? "<missing>"
                                              : std::to_string(SendMessageW(bar, PBM_GETPOS, 0, 0)));
  }
  Report("cancel_visible", IsWindowVisible(GetDlgItem(dialog, kIdCancel)) ? "1" : "0");
  // The links are sized to their text: narrower than their template box.
  RECT link{};
  GetWindowRect(GetDlgItem(dialog, kIdHomeLink), &link);
  RECT box{148, 246, 148 + 33, 246 + 12};
  MapDialogRect(dialog, &box);
  Report("link_size", std::to_string(link.right - link.left) + " " + std::to_string(link.bottom - link.top));
  Report("link_box", std::to_string(box.right - box.left) + " " + std::to_string(box.bottom - box.top));
  // Where the test presses the cancel button, in screen coordinates.
  RECT cancel{};
  GetWindowRect(GetDlgItem(dialog, kIdCancel), &cancel);
  Report("cancel_at", std::to_string((cancel.left + cancel.right) / 2) + " " +
                          std::to_string((cancel.top + cancel.bottom) / 2));
  RECT notice{};
  GetWindowRect(GetDlgItem(dialog, kIdNotice), &notice);
  Report("notice_at", std::to_string((notice.left + notice.right) / 2 - 20) + " " +
                          std::to_string((notice.top + notice.bottom) / 2));
  RECT home{};
  GetWindowRect(GetDlgItem(dialog, kIdHomeLink), &home);
  Report("home_link_at", std::to_string((home.left + home.right) / 2) + " " +
                             std::to_string((home.top + home.bottom) / 2));
  RECT window{};
  GetWindowRect(dialog, &window);
  Report("window", std::to_string(window.right - window.left) + "x" + std::to_string(window.bottom - window.top));
  ReportLine("ready");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_check INSTALL_DIR REPORT_FILE\n");
    return 2;
  }
  g_report = std::fopen(argv[2], "wb");
  if (g_report == nullptr) return 2;

  std::unique_ptr<ui::Frontend> window = ui::MakeGuiFrontend();
  if (!window) {
    ReportLine("error=no window can be shown");
    return 3;
  }
  ui::SetFrontend(std::make_unique<NoticeTimerRecorder>(std::move(window)));

  FakeSession session;
  std::string opened;  // every url opened, in order, "|" between them
  std::mutex opened_mutex;
  app::DialogServices services;
  services.install_root = argv[1];
  services.start_worker = [&session](app::CkestraDlg& dialog, int) { return session.Start(dialog); };
  services.set_cancel_flag = [&session] { session.Cancel(); };
  services.quit_downloader = [&session] { ++session.quit_requests; };
  services.open_url = [&](std::string_view url) {
    std::lock_guard<std::mutex> lock(opened_mutex);
    if (!opened.empty()) opened += "|";
    opened += std::string(url);
    return 33;
  };
  services.fetch_notice = [](const config::SplitUrlResult&, std::string_view) {
    app::NoticeFetchResult result;
    result.ok = true;
    result.body = kNotice;
    return result;
  };

  std::thread inspector([&session] { InspectWindow(session); });
  auto* dialog = new app::CkestraDlg(0, services);
  int result = dialog->RunModal();
  dialog->DetachNoticeThread();
  inspector.join();
  Report("result", std::to_string(result));
  Report("worker_abandoned", dialog->worker_abandoned() ? "1" : "0");
  Report("quit_requests", std::to_string(session.quit_requests.load()));
  {
    std::lock_guard<std::mutex> lock(opened_mutex);
    Report("opened_in_dialog", opened);
  }
  ReportLine("ended");

  // A failed package's message: OK opens the help page.
  app::ShowUpdateError(12, kFailedPackage, services.open_url);
  {
    std::lock_guard<std::mutex> lock(opened_mutex);
    Report("opened_at_end", opened);
  }
  ReportLine("done");
  std::fclose(g_report);
  // The abandoned worker still waits on nothing that matters: end at once.
  std::_Exit(0);
}
