/*
 * Starts the updater. It parses the command line into a hex type code, an install directory and an
 * optional decimal micro argument, and fills the shared update context from them. It then opens
 * the log, rolls back an interrupted package apply and an interrupted backup restore, and reads
 * the version files before running the main dialog. The steps in InitInstance must stay in this
 * order, because the versions are read only after recovery has put the files back.
 */
#include "updater/app/app.h"

#include <cstdlib>
#include <ctime>

#include "updater/app/package_guard.h"
#include "updater/app/strings.h"
#include "updater/config/scan.h"
#include "updater/config/settings.h"
#include "updater/config/update_context.h"
#include "updater/log/client_log_reporter.h"
#include "updater/log/log.h"
#include "updater/patch/backup.h"
#include "updater/patch/client_check.h"
#include "updater/app/dialog.h"
#include "updater/ui/dialog.h"

namespace kestra::app {
namespace {

// Shown when the arguments cannot be parsed; kErrorCaption is the title of that message box.
constexpr const char* kParameterError = "自动更新参数错误!";
constexpr const char* kErrorCaption = "错误";

// A token starting at pos: quoted up to the next quote, or up to the next
// blank. Sets next to where the following token starts.
bool TakeToken(const std::string& text, std::size_t pos, std::string& token, std::size_t& next) {
  // A quoted token may hold blanks. An unclosed quote fails the whole token.
  if (pos < text.size() && text[pos] == '"') {
    std::size_t close = text.find('"', pos + 1);
    if (close == std::string::npos) return false;
    token = text.substr(pos + 1, close - pos - 1);
    // Skips the closing quote and the one blank assumed to follow it.
    next = close + 2;
    return true;
  }
  std::size_t blank = text.find(' ', pos);
  // An unquoted token must end at a blank, which is why ParseArguments appends one to the text.
  if (blank == std::string::npos || pos > text.size()) return false;
  token = text.substr(pos, blank - pos);
  next = blank + 1;
  return true;
}

void ShowError(const char* text) {
  ui::MessageBox(nullptr, text, kErrorCaption, ui::Buttons::OK, ui::Icon::Error);
}

}  // namespace

ParsedArguments ParseArguments(std::string_view argument_text) {
  ParsedArguments r;
  std::string text(argument_text);
  // The trailing blank gives the last token its end. For example, `5 "C:\Game Dir" 3` yields type
  // 5, directory C:\Game Dir and micro argument 3.
  text += ' ';

  std::size_t blank = text.find(' ');
  if (blank == std::string::npos) {
    r.status = ParseStatus::ParameterError;
    return r;
  }
  std::size_t pos = 0;
  // The first token is read as hex. If it does not parse, the run ends without any message.
  if (!config::ScanHex(std::string_view(text).substr(0, blank), pos, r.type_code)) {
    r.status = ParseStatus::Silent;
    return r;
  }
  // Type codes 1 to 9 select run mode 1 and negative codes select mode 2. Any other code leaves
  // run_mode as ParsedArguments sets it.
  if (r.type_code >= 1 && r.type_code <= 9) r.run_mode = 1;
  else if (r.type_code < 0) r.run_mode = 2;

  std::size_t next = 0;
  if (blank + 1 > text.size() || !TakeToken(text, blank + 1, r.directory, next)) {
    r.status = ParseStatus::ParameterError;
    return r;
  }
  std::string micro;
  std::size_t after = 0;
  // The micro argument is optional. A missing or non-decimal third token leaves it unset without
  // an error.
  if (next <= text.size() && TakeToken(text, next, micro, after)) {
    int value = 0;
    std::size_t pos = 0;
    if (config::ScanDecimal(micro, pos, value)) r.micro_argument = value;
  }
  return r;
}

std::string ArgumentText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i > 1) text += ' ';
    // Empty arguments and those holding a blank or tab are quoted, so ParseArguments reads each
    // back as one token.
    if (arg.empty() || arg.find_first_of(" \t") != std::string_view::npos) {
      text += '"';
      text += arg;
      text += '"';
    } else {
      text += arg;
    }
  }
  return text;
}

std::string InstallRootOf(std::string_view directory) { return std::string(directory) + "/"; }

std::string DownloadDirectoryOf(std::string_view directory) {
  std::string d(directory);
  std::size_t last = d.rfind('\\');
  if (last != 0) d += '\\';  // also when there is no backslash at all
  // The folder name comes from the text table and is appended to the directory.
  return d + LoadText(kTextDownloadFolder);
}

bool CkestraApp::InitInstance(std::string_view argument_text) {
  // 1. Sockets need no initialisation here; text 103 stays in the table.
  UpdateContext& context = MutableContext();
  context.client_program = "vd.exe";
  // Set before any check, so an early return leaves the context at -1.
  context.micro_argument = -1;

  if (argument_text.empty()) {
    // An empty command line means the updater was not started by the main program, so the user is
    // told to run that one.
    ShowError(LoadText(kTextRunMainUpdater).c_str());
    return false;
  }
  ParsedArguments args = ParseArguments(argument_text);
  if (args.status == ParseStatus::ParameterError) {
    ShowError(kParameterError);
    return false;
  }
  // An unreadable type code ends the run quietly.
  if (args.status == ParseStatus::Silent) return false;
  type_code_ = args.type_code;
  run_mode_ = args.run_mode;

  context.install_root = InstallRootOf(args.directory);
  context.resource_set_flags = patch::CheckResourceSets(args.directory);
  context.download_directory = DownloadDirectoryOf(args.directory);
  context.micro_argument = args.micro_argument;

  // The log goes under the install root, so logging can only start once the arguments have been
  // parsed.
  log::SetLogBaseDir(context.install_root);
  log::OpenChannel(0, "kestra.log", "KestraTool");
  log::Reporter().SetAppName("kestra3");
  log::AddErrorCallback(0, log::ForwardErrorToReporter);

  // A package that a killed run left half applied is rolled back before the
  // versions are read: they then describe the files as they are.
  PackageGuard(context.install_root, context.download_directory).Recover();
  // So is the restore of a micro patch's backup, which moves update.ini too.
  patch::BackupManager(context.install_root, context.download_directory).FinishInterruptedRestore();

  context.update_version = config::ReadVersion(context.install_root, "");
  context.sub_version = config::ReadSubVersion(context.install_root);
  context.micro_flag = config::ReadMicroFlag(context.install_root);
  context.base_resource_version = config::ReadVersion(context.install_root, "res.ini");
  context.hd_resource_version = config::ReadVersion(context.install_root, "hdres/res.ini");

  // Seeds the C random generator once, before the dialog that may use it.
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  RunMainDialog(run_mode_);

  // After the dialog, a set micro flag is written back as MICROVER=1 in the Setting section of the
  // install root's settings.
  if (context.micro_flag != 0) {
    config::WriteSetting(context.install_root, "", "Setting", "MICROVER", "1");
  }
  return false;
}

CkestraApp& TheApp() {
  // Constructed on first call and shared by every later caller.
  static CkestraApp app;
  return app;
}

}  // namespace kestra::app
