/*
 * Crash handling on Windows: Install hooks unhandled exceptions, std::terminate and allocation
 * failure, and each of them leads to HandleCrash. That writes a minidump under a name not yet
 * taken in the chosen directory. It then prints a message to standard error and, when reporting is
 * on, hands the dump's path to the report hook, then ends the process. Everything the handler
 * needs lives in one static State, which Install fills; SetSwitches and SetReportHook may be
 * called at any time.
 */
#include "platform/crash.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "platform/crash_text.h"
#include "platform/win/wide.h"

namespace platform::crash {
namespace {

// What the dump holds: the threads' stacks, the loaded modules and the data
// sections, enough to see where and why; the heap stays out (a player mails
// the file).
constexpr MINIDUMP_TYPE kDumpType =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithDataSegs | MiniDumpWithHandleData | MiniDumpWithThreadInfo);

struct State {
  bool installed = false;
  char directory[4096] = {};
  int version = 0;
  // Atomic, so the handler reads switches set from any thread.
  std::atomic<bool> show_message{true};
  std::atomic<bool> send_report{true};
  ReportHook hook = nullptr;
  void* hook_context = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  std::terminate_handler previous_terminate = nullptr;
  std::new_handler previous_new = nullptr;
  // Set by the first crash; any crash after it ends the process at once.
  std::atomic<bool> handling{false};
  char path[4096 + 64] = {};
  char message[8192] = {};
};

State g_state;

void WriteText(HANDLE h, const char* text) {
  DWORD written = 0;
  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// Tries the digits 0 to 9 in the name and takes the first one whose file does not exist; false
// when all ten exist or the name does not fit.
bool ChoosePath(const char* directory, int version, const Stamp& stamp, char* out, std::size_t size) {
  for (char digit = '0'; digit <= '9'; ++digit) {
    if (!FormatCrashPath(out, size, directory, version, stamp, digit)) return false;
    if (GetFileAttributesW(win::WidePath(out).c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  }
  return false;
}

[[noreturn]] void HandleCrash(unsigned code, const void* address, EXCEPTION_POINTERS* exception) {
  // exchange returns the earlier value, so only the first caller goes on.
  if (g_state.handling.exchange(true)) TerminateProcess(GetCurrentProcess(), 0);
  SYSTEMTIME t;
  GetLocalTime(&t);
  const Stamp stamp{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  bool written = false;
  char* path = g_state.path;
  // The message shows the directory and the file name apart, so the file name is found past this
  // many bytes.
  const std::size_t directory_bytes = std::strlen(g_state.directory);
  if (ChoosePath(g_state.directory, g_state.version, stamp, path, sizeof g_state.path)) {
    // CREATE_NEW never overwrites a file that appeared after ChoosePath looked.
    HANDLE file = CreateFileW(win::WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      // Exception details go into the dump only when there are exception pointers; terminate and
      // allocation failure have none.
      MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exception, FALSE};
      written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType,
                                  exception != nullptr ? &info : nullptr, nullptr, nullptr) != 0;
      CloseHandle(file);
    }
  }
  char* message = g_state.message;
  if (written) {
    std::snprintf(message, sizeof g_state.message, kMessageFormat, g_state.directory, path + directory_bytes, code,
                  address);
  } else {
    std::snprintf(message, sizeof g_state.message, kShortFormat, code, address);
  }
  if (g_state.show_message) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    WriteText(error, kCaption);
    WriteText(error, "\n");
    WriteText(error, message);
    WriteText(error, "\n");
  }
  // The hook runs only when a dump exists and reporting is switched on.
  if (written && g_state.send_report && g_state.hook != nullptr) g_state.hook(path, g_state.hook_context);
  TerminateProcess(GetCurrentProcess(), 0);
  // Keeps the function from returning should TerminateProcess come back.
  for (;;) Sleep(INFINITE);
}

// A missing record gives code 0 and no address.
LONG WINAPI OnException(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception != nullptr ? exception->ExceptionRecord : nullptr;
  HandleCrash(record != nullptr ? record->ExceptionCode : 0, record != nullptr ? record->ExceptionAddress : nullptr,
              exception);
}

void OnTerminate() { HandleCrash(kCodeTerminate, nullptr, nullptr); }
void OnOutOfMemory() { HandleCrash(kCodeOutOfMemory, nullptr, nullptr); }

}  // namespace

// The buffer holds the directory plus kNameBytes; the result is the file name alone, empty when no
// free name was found.
std::string ChooseFileName(const std::string& directory, int version, const Stamp& stamp) {
  std::string path(directory.size() + kNameBytes, '\0');
  if (!ChoosePath(directory.c_str(), version, stamp, path.data(), path.size())) return {};
  return std::string(path.c_str() + directory.size());
}

// A second Install keeps the first directory and version.
bool Install(const std::string& directory, int version) {
  if (g_state.installed) return true;
  std::string dir = directory;
  if (dir.empty()) dir = ".\\";
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  // A directory too long for the buffer installs nothing.
  if (dir.size() >= sizeof g_state.directory) return false;
  std::memcpy(g_state.directory, dir.c_str(), dir.size() + 1);
  g_state.version = version;
  // dbghelp is loaded now, not inside the handler.
  LoadLibraryW(L"dbghelp.dll");
  // The earlier handlers are kept so Remove can put them back.
  g_state.previous_filter = SetUnhandledExceptionFilter(OnException);
  g_state.previous_terminate = std::set_terminate(OnTerminate);
  g_state.previous_new = std::set_new_handler(OnOutOfMemory);
  g_state.installed = true;
  return true;
}

void SetSwitches(bool show_message, bool send_report) {
  g_state.show_message = show_message;
  g_state.send_report = send_report;
}

void SetReportHook(ReportHook hook, void* context) {
  g_state.hook = hook;
  g_state.hook_context = context;
}

void Remove() {
  if (!g_state.installed) return;
  SetUnhandledExceptionFilter(g_state.previous_filter);
  std::set_terminate(g_state.previous_terminate);
  std::set_new_handler(g_state.previous_new);
  g_state.installed = false;
}

}  // namespace platform::crash
