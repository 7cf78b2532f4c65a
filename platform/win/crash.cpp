#include "platform/crash.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "platform/win/wide.h"

namespace platform::crash {
namespace {

constexpr const char* kMessageFormat =
    "非常遗憾的通知您，程序内部发生了不可挽回的错误。\n幸运的是这个错误已经被记录到\n\t%s%s\n文件里。\n"
    "非常希望你能将此文件，连同以下的错误代码，\nEmail 给技术人员，让我们可以重现您碰到的问题，着手解决。\n\n"
    "Exception Code: %X, at address %p";
constexpr const char* kShortFormat = "Exception Code: %X, at address %p";

// What the dump holds: the threads' stacks, the loaded modules and the data
// sections, enough to see where and why; the heap stays out (a player mails
// the file).
constexpr MINIDUMP_TYPE kDumpType =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithDataSegs | MiniDumpWithHandleData | MiniDumpWithThreadInfo);

struct State {
  bool installed = false;
  char directory[4096] = {};
  int version = 0;
  std::atomic<bool> show_message{true};
  std::atomic<bool> send_report{true};
  ReportHook hook = nullptr;
  void* hook_context = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  std::terminate_handler previous_terminate = nullptr;
  std::new_handler previous_new = nullptr;
  std::atomic<bool> handling{false};
  char path[4096 + 64] = {};
  char message[8192] = {};
};

State g_state;

void WriteText(HANDLE h, const char* text) {
  DWORD written = 0;
  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

constexpr std::size_t kNameBytes = 64;
bool ChoosePath(const char* directory, int version, const Stamp& stamp, char* out, std::size_t size) {
  for (char digit = '0'; digit <= '9'; ++digit) {
    const int n = std::snprintf(out, size, "%szelt-%04d%02d%02d-%02d%02d%02d[%d]-%c.dmp", directory, stamp.year,
                                stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second, version, digit);
    if (n < 0 || static_cast<std::size_t>(n) >= size) return false;
    if (GetFileAttributesW(win::WidePath(out).c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  }
  return false;
}

[[noreturn]] void HandleCrash(unsigned code, const void* address, EXCEPTION_POINTERS* exception) {
  if (g_state.handling.exchange(true)) TerminateProcess(GetCurrentProcess(), 0);
  SYSTEMTIME t;
  GetLocalTime(&t);
  const Stamp stamp{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  bool written = false;
  char* path = g_state.path;
  const std::size_t directory_bytes = std::strlen(g_state.directory);
  if (ChoosePath(g_state.directory, g_state.version, stamp, path, sizeof g_state.path)) {
    HANDLE file = CreateFileW(win::WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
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
  if (written && g_state.send_report && g_state.hook != nullptr) g_state.hook(path, g_state.hook_context);
  TerminateProcess(GetCurrentProcess(), 0);
  for (;;) Sleep(INFINITE);
}

LONG WINAPI OnException(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception != nullptr ? exception->ExceptionRecord : nullptr;
  HandleCrash(record != nullptr ? record->ExceptionCode : 0, record != nullptr ? record->ExceptionAddress : nullptr,
              exception);
}

void OnTerminate() { HandleCrash(kCodeTerminate, nullptr, nullptr); }
void OnOutOfMemory() { HandleCrash(kCodeOutOfMemory, nullptr, nullptr); }

}  // namespace

std::string ChooseFileName(const std::string& directory, int version, const Stamp& stamp) {
  std::string path(directory.size() + kNameBytes, '\0');
  if (!ChoosePath(directory.c_str(), version, stamp, path.data(), path.size())) return {};
  return std::string(path.c_str() + directory.size());
}

std::string MessageText(const std::string& directory, const std::string& file_name, unsigned code,
                        const void* address) {
  char text[8192];
  std::snprintf(text, sizeof text, kMessageFormat, directory.c_str(), file_name.c_str(), code, address);
  return text;
}

std::string ShortMessageText(unsigned code, const void* address) {
  char text[128];
  std::snprintf(text, sizeof text, kShortFormat, code, address);
  return text;
}

bool Install(const std::string& directory, int version) {
  if (g_state.installed) return true;
  std::string dir = directory;
  if (dir.empty()) dir = ".\\";
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  if (dir.size() >= sizeof g_state.directory) return false;
  std::memcpy(g_state.directory, dir.c_str(), dir.size() + 1);
  g_state.version = version;
  // dbghelp is loaded now, not inside the handler.
  LoadLibraryW(L"dbghelp.dll");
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
