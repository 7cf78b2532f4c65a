/*
 * Builds and shows the update error message and offers the repair tool. An error number is looked
 * up in a fixed table of likely causes and advice, and the result is formatted into one message
 * text. ShowUpdateError shows that text with OK and Cancel and opens the help page on OK.
 * OfferRepair asks first, then builds a command line from the current directory, splits it at
 * blanks, and starts the repair program through the given starter or platform::shell. It reports a
 * failure in a second message box.
 */
#include "updater/app/error_report.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/shell.h"
#include "updater/config/endpoints.h"
#include "updater/ui/update_error_numbers.h"

namespace kestra::app {
namespace {

// Several numbers share one cause and advice. An error number not listed here gets empty cause and
// advice texts.
constexpr UpdateErrorRow kErrorTable[] = {
    {kErrorNetwork, "网络错误", "检查网络连接是否正常"},
    {kErrorPatchDownload, "网络错误", "检查网络连接是否正常"},
    {kErrorDownloadDiskFull, "硬盘空间不够", "清理下载目录所在的硬盘后再尝试更新"},
    {kErrorBackup, "Vandor正在运行", "退出已运行的Vandor客户端后再尝试更新"},
    {kErrorClientRunning, "Vandor正在运行", "退出已运行的Vandor客户端后再尝试更新"},
    {kErrorAddFile, "Vandor正在运行", "退出已运行的Vandor客户端后再尝试更新"},
    {kErrorReleaseRefused, "更新服务器提供的列表未经官方签名", "稍后再试，或从官方网站下载完整客户端"},
    {kErrorPackageRefused, "下载的更新文件未通过签名校验", "稍后再试，或从官方网站下载完整客户端"},
};

// The arguments, in order, are the message, the error number, the cause and the advice. The text
// ends with a question that the OK and Cancel buttons answer.
constexpr char kErrorFormat[] =
    "%s\n\n编号：%d\n疑为：%s\n请您：%s\n是否访问Vand客服专区查看详细帮助信息？";
constexpr char kErrorCaption[] = "Vandor更新失败";
constexpr char kRepairQuestion[] = "更新过程发生错误，是否启动客户端修复工具进行修复？";
constexpr char kRepairCaption[] = "提示";
constexpr char kRepairFailed[] = "启动修复工具失败";
constexpr char kRepairFailedCaption[] = "错误";

// Runs of blanks produce no empty words. For example, "a  b" gives {"a", "b"}. A directory that
// contains blanks is split into several words.
std::vector<std::string> SplitAtBlanks(std::string_view line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) words.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

const UpdateErrorRow* FindUpdateError(int number) {
  for (const UpdateErrorRow& row : kErrorTable)
    if (row.number == number) return &row;
  return nullptr;
}

std::string UpdateErrorText(int number, std::string_view message) {
  const UpdateErrorRow* row = FindUpdateError(number);
  // The message is cut at its first NUL, so text after it is never shown.
  std::string text(message.substr(0, message.find('\0')));
  char buffer[kErrorTextBuffer];
  // snprintf cuts the result to kErrorTextBuffer bytes, including the terminator.
  std::snprintf(buffer, sizeof buffer, kErrorFormat, text.c_str(), number,
                row ? row->cause : "", row ? row->advice : "");
  return buffer;
}

void ShowUpdateError(int number, std::string_view message, const controls::UrlOpener& open) {
  ui::Answer answer = ui::MessageBox(nullptr, UpdateErrorText(number, message), kErrorCaption,
                                     ui::Buttons::OKCancel, ui::Icon::None);
  // Only OK leads to the help page. Cancel or closing the box shows nothing more.
  if (answer != ui::Answer::OK) return;
  std::string url = config::endpoints::HelpPageUrl();
  // The frontend is told about the URL before it is opened, whichever opener is used.
  ui::CurrentFrontend().UrlOpened(url);
  if (open) {
    open(url);
  } else {
    platform::shell::OpenUrl(url);
  }
}

std::string RepairCommandLine(std::string_view directory) {
  // An over-long directory, or one containing a NUL, gives an empty command. OfferRepair then
  // reports a start failure.
  if (directory.size() > kMaxRepairDirectory || directory.find('\0') != std::string_view::npos)
    return "";
  char buffer[kRepairCommandBuffer];
  std::string dir(directory);
  std::snprintf(buffer, sizeof buffer, "VdRepair.exe __quick_repair_mode__ %s", dir.c_str());
  return buffer;
}

void OfferRepair(ui::Dialog& dialog, const ProgramStarter& start) {
  if (dialog.MessageBox(kRepairQuestion, kRepairCaption, ui::Buttons::YesNo, ui::Icon::None) !=
      ui::Answer::Yes)
    return;
  std::string directory = platform::fs::CurrentDirectory();
  std::string command = RepairCommandLine(directory);
  bool started = false;
  if (!command.empty()) {
    std::vector<std::string> argv = SplitAtBlanks(command);
    // A supplied starter replaces the detached platform start. Both report success as a bool.
    started = start ? start(kRepairProgram, argv, directory)
                    : platform::shell::StartDetached(kRepairProgram, argv, directory);
  }
  if (!started)
    dialog.MessageBox(kRepairFailed, kRepairFailedCaption, ui::Buttons::OK, ui::Icon::Error);
}

}  // namespace kestra::app
