/*
 * Installs handlers for fatal signals, std::terminate and allocation failure that write a crash
 * report and end the process. Install copies the directory into fixed storage, warms up backtrace
 * and localtime_r, sets an alternate signal stack and saves each replaced handler for Remove.
 * HandleCrash picks the first unused report name and writes the cause, a backtrace and the memory
 * map. Then, if enabled, it prints a message to stderr and passes the report path to the hook
 * before calling _exit.
 */
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "platform/crash_text.h"

namespace platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaxFrames = 128;
constexpr std::size_t kAltStackBytes = 64 * 1024;
constexpr std::size_t kMaxMapsBytes = 256 * 1024;

// Shared by Install, the setters and the crash handler; the atomics are the switches the handler
// reads.
struct State {
  bool installed = false;
  char directory[4096] = {};
  int version = 0;
  std::atomic<bool> show_message{true};
  std::atomic<bool> send_report{true};
  ReportHook hook = nullptr;
  void* hook_context = nullptr;
  struct sigaction previous[kSignalCount];
  std::terminate_handler previous_terminate = nullptr;
  std::new_handler previous_new = nullptr;
  stack_t previous_stack{};
  void* alt_stack = nullptr;
  std::atomic<bool> handling{false};
  // The handler's texts: it may run inside the allocator, so it allocates nothing.
  char path[4096 + 64] = {};
  char message[8192] = {};
};

State g_state;

// Writes the whole text, looping over partial writes; an error or a zero-byte write abandons the
// rest.
void WriteText(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

const char* CauseName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "";
  }
}

void CopyMaps(int fd) {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buffer[4096];
  std::size_t copied = 0;
  ssize_t n;
  // The limit is checked before each read, so the copy may exceed kMaxMapsBytes by up to 4095
  // bytes.
  while (copied < kMaxMapsBytes && (n = read(maps, buffer, sizeof buffer)) > 0) {
    if (write(fd, buffer, static_cast<std::size_t>(n)) != n) break;
    copied += static_cast<std::size_t>(n);
  }
  close(maps);
}

// The first free name's full path into out (which holds at least kNameBytes
// more than the directory); false when all ten exist. Allocates nothing.
bool ChoosePath(const char* directory, int version, const Stamp& stamp, char* out, std::size_t size) {
  // Tries suffix digits 0 through 9 in order, and a name that access cannot find is free. A
  // formatting failure ends the search.
  for (char digit = '0'; digit <= '9'; ++digit) {
    if (!FormatCrashPath(out, size, directory, version, stamp, digit)) return false;
    if (access(out, F_OK) != 0) return true;
  }
  return false;
}

[[noreturn]] void HandleCrash(unsigned code, const char* cause, const void* address) {
  // The first caller sets the flag; a fault while writing the report finds it already set and
  // exits at once.
  if (g_state.handling.exchange(true)) _exit(0);  // a crash inside the handler
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);  // the time zone was read at Install
  Stamp stamp{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  bool written = false;
  char* path = g_state.path;
  const std::size_t directory_bytes = std::strlen(g_state.directory);
  if (ChoosePath(g_state.directory, g_state.version, stamp, path, sizeof g_state.path)) {
    // O_EXCL refuses a file that appeared after ChoosePath checked the name.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char head[512];
      std::snprintf(head, sizeof head, "Exception Code: %X, at address %p\nCause: %s\npid: %d\n\nStack:\n",
                    code, address, cause, static_cast<int>(getpid()));
      WriteText(fd, head);
      void* frames[kMaxFrames];
      int count = backtrace(frames, kMaxFrames);
      // backtrace_symbols_fd writes straight to the descriptor instead of building strings in
      // memory.
      backtrace_symbols_fd(frames, count, fd);
      WriteText(fd, "\nModules:\n");
      CopyMaps(fd);
      close(fd);
      written = true;
    }
  }
  char* message = g_state.message;
  if (written) {
    // path + directory_bytes skips the directory prefix, so the format receives the folder and the
    // file name separately.
    std::snprintf(message, sizeof g_state.message, kMessageFormat, g_state.directory, path + directory_bytes, code,
                  address);
  } else {
    std::snprintf(message, sizeof g_state.message, kShortFormat, code, address);
  }
  if (g_state.show_message) {
    WriteText(STDERR_FILENO, kCaption);
    WriteText(STDERR_FILENO, "\n");
    WriteText(STDERR_FILENO, message);
    WriteText(STDERR_FILENO, "\n");
  }
  if (written && g_state.send_report && g_state.hook != nullptr) {
    g_state.hook(path, g_state.hook_context);
  }
  // _exit skips atexit handlers and stream flushing, which could run on damaged state.
  _exit(0);
}

void OnSignal(int signal_number, siginfo_t* info, void*) {
  HandleCrash(static_cast<unsigned>(signal_number), CauseName(signal_number),
              info != nullptr ? info->si_addr : nullptr);
}

void OnTerminate() { HandleCrash(kCodeTerminate, "std::terminate", nullptr); }
void OnOutOfMemory() { HandleCrash(kCodeOutOfMemory, "allocation failure", nullptr); }

}  // namespace

// Sizes a buffer for the directory plus a name and returns only the name part; the result is empty
// when all ten names exist.
std::string ChooseFileName(const std::string& directory, int version, const Stamp& stamp) {
  std::string path(directory.size() + kNameBytes, '\0');
  if (!ChoosePath(directory.c_str(), version, stamp, path.data(), path.size())) return {};
  return std::string(path.c_str() + directory.size());
}

bool Install(const std::string& directory, int version) {
  if (g_state.installed) return true;
  std::string dir = directory;
  // An empty directory means the current one, and a trailing slash is added so names can be
  // appended directly. A directory too long for the fixed buffer with its terminator is refused.
  if (dir.empty()) dir = "./";
  if (dir.back() != '/') dir += '/';
  if (dir.size() >= sizeof g_state.directory) return false;
  std::memcpy(g_state.directory, dir.c_str(), dir.size() + 1);
  g_state.version = version;

  // backtrace loads its unwinder and localtime_r reads the time zone on first
  // use, both allocating; do it now, not in the handler.
  void* frames[2];
  backtrace(frames, 2);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);

  // The alternate stack lets the handler run after a stack overflow; if it cannot be allocated,
  // the handlers are installed anyway.
  g_state.alt_stack = ::operator new(kAltStackBytes, std::nothrow);
  if (g_state.alt_stack != nullptr) {
    stack_t stack{};
    stack.ss_sp = g_state.alt_stack;
    stack.ss_size = kAltStackBytes;
    sigaltstack(&stack, &g_state.previous_stack);
  }
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // SA_RESETHAND restores the default action on entry, so a second identical signal ends the
  // process; SA_ONSTACK selects the alternate stack.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_state.previous[i]);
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
  // Restores the saved signal actions, the terminate and new handlers, then the previous alternate
  // stack before freeing this one.
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
  std::set_terminate(g_state.previous_terminate);
  std::set_new_handler(g_state.previous_new);
  if (g_state.alt_stack != nullptr) {
    sigaltstack(&g_state.previous_stack, nullptr);
    ::operator delete(g_state.alt_stack);
    g_state.alt_stack = nullptr;
  }
  g_state.installed = false;
}

}  // namespace platform::crash
