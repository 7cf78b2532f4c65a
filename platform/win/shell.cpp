/*
 * Opens URLs and starts programs. OpenUrl asks the shell first and, if that fails, runs the
 * command registered for http, built by HandlerCommandLine. RunCommandLine and StartDetached both
 * go through Launch, which closes the child's handles at once so nothing waits on it. Failures
 * come back as the opener's result codes.
 */
#include "platform/shell.h"

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win/wide.h"

namespace platform::shell {
namespace {

// The shell's result codes for a failed CreateProcess.
int CodeForError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return kOpenFileNotFound;
    case ERROR_ACCESS_DENIED: return kOpenAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return kOpenOutOfMemory;
    case ERROR_BAD_EXE_FORMAT: return kOpenBadProgram;
    // Every error not listed above is reported as not found.
    default: return kOpenFileNotFound;
  }
}

bool Launch(std::wstring command, const std::wstring& application, const std::wstring& directory, DWORD* error) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // command is taken by value because CreateProcessW may write into the command-line buffer. An
  // empty application makes the program come from the command line, and an empty directory makes
  // the child inherit the current one.
  const BOOL ok = CreateProcessW(application.empty() ? nullptr : application.c_str(), command.data(), nullptr,
                                 nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, nullptr,
                                 directory.empty() ? nullptr : directory.c_str(), &startup, &started);
  if (!ok) {
    if (error) *error = GetLastError();
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

}  // namespace

// The shell opens the url with the program registered for web pages; its
// result is the code the desktop opener's convention uses.
int OpenWithDesktopOpener(std::string_view url, int) {
  if (url.empty() || url.size() > kMaxCommandText) return kOpenFileNotFound;
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success with a value above 32; any lower value is passed back as the
  // result code.
  return result > 32 ? kOpenSucceeded : static_cast<int>(result);
}

std::optional<std::string> RegisteredWebHandler() {
  wchar_t command[kMaxCommandText];
  DWORD size = kMaxCommandText;
  // size counts the terminating null, so a size of 1 or less means an empty command, and size - 1
  // drops the null.
  if (AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"http", L"open", command, &size) != S_OK || size <= 1)
    return std::nullopt;
  return win::Narrow(std::wstring_view(command, size - 1));
}

int RunCommandLine(std::string_view command_line) {
  if (command_line.empty() || command_line.size() > kMaxCommandText) return kOpenFileNotFound;
  DWORD error = 0;
  if (Launch(win::Wide(command_line), L"", L"", &error)) return kOpenSucceeded;
  return CodeForError(error);
}

int OpenUrl(std::string_view url) {
  const int first = OpenWithDesktopOpener(url);
  // The registered handler is tried only when the shell's result is 32 or less.
  if (first > 32) return first;
  const auto handler = RegisteredWebHandler();
  if (!handler) return kOpenNoAssociation;
  return RunCommandLine(HandlerCommandLine(*handler, url));
}

bool StartDetached(std::string_view program, const std::vector<std::string>& argv, std::string_view directory) {
  if (program.empty() || argv.empty() || program.find('\0') != std::string_view::npos ||
      directory.find('\0') != std::string_view::npos)
    return false;
  std::string path(program);
  // A bare name is joined to the given directory, or to ".", so it resolves there: tool.exe with
  // C:\work becomes C:\work\tool.exe.
  if (path.find_first_of("/\\") == std::string::npos) {
    const std::string dir = directory.empty() ? std::string(".") : std::string(directory);
    path = dir + "\\" + path;
  }
  return Launch(win::CommandLine(argv), win::WidePath(path),
                directory.empty() ? std::wstring() : win::Wide(fs::NativePath(directory)), nullptr);
}

}  // namespace platform::shell
