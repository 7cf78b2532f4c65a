/*
 * Opens URLs and starts programs detached from this process on POSIX desktops. Spawn forks a
 * middle process, which forks the real program and then exits, so the program is never our zombie.
 * A close-on-exec pipe tells the middle process whether exec worked, and a second pipe carries a
 * SpawnReport back to us. OpenUrl tries xdg-open first. It then falls back to the Exec line of the
 * desktop file that xdg-mime names for text/html, run through RunCommandLine. CaptureOutput runs
 * short query programs under a time and size limit.
 */
#include "platform/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace platform::shell {
namespace {

constexpr std::size_t kMaxHandlerOutput = 4096;
constexpr std::size_t kMaxDesktopFile = 64 * 1024;
constexpr int kQueryWaitMs = 5000;

// What the middle process tells us about the program it started.
struct SpawnReport {
  int exec_errno = 0;  // 0: the program runs (or ran)
  int exited = 0;      // 1: it ended within the wait
  // Holds the exit status, or 128 plus the signal number, and has meaning only when exited is 1.
  int exit_code = 0;
};

void SleepBriefly() {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts path in directory (empty: ours) through a middle process, so that the
// program is never our child and leaves no zombie. With wait_ms >= 0 the middle
// process waits that long for the program's end and reports its exit code.
// Only async-signal-safe calls happen between fork and exec.
std::optional<SpawnReport> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                 const std::string& directory, int wait_ms) {
  std::vector<char*> args = ArgvPointers(argv);
  const char* dir = directory.empty() ? nullptr : directory.c_str();
  int report_pipe[2];
  // Both pipes are close-on-exec, so a successful execv closes the write end of exec_pipe, and
  // that closing is how success is detected.
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return std::nullopt;
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close(report_pipe[0]);
    close(report_pipe[1]);
    return std::nullopt;
  }
  pid_t middle = fork();
  if (middle < 0) {
    for (int fd : {report_pipe[0], report_pipe[1], exec_pipe[0], exec_pipe[1]}) close(fd);
    return std::nullopt;
  }
  if (middle == 0) {
    close(report_pipe[0]);
    // A new session detaches the program from our terminal and process group.
    setsid();
    SpawnReport report;
    pid_t program = fork();
    if (program < 0) {
      report.exec_errno = errno;
      WriteAll(report_pipe[1], &report, sizeof report);
      _exit(0);
    }
    if (program == 0) {
      close(report_pipe[1]);
      close(exec_pipe[0]);
      int err = 0;
      if (dir != nullptr && chdir(dir) != 0) {
        err = errno;
      } else {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
          dup2(null_fd, 0);
          dup2(null_fd, 1);
          dup2(null_fd, 2);
          // If null_fd landed on 0, 1 or 2, it is now one of the standard handles and stays open.
          if (null_fd > 2) close(null_fd);
        }
        execv(path.c_str(), args.data());
        err = errno;
      }
      WriteAll(exec_pipe[1], &err, sizeof err);
      _exit(127);
    }
    // The middle process must drop its own write end, or the read below would never see end of
    // file after a successful exec.
    close(exec_pipe[1]);
    int err = 0;
    // Data on exec_pipe means exec failed and end of file means it succeeded; a zero error still
    // counts as a failure, as ENOEXEC.
    if (ReadAll(exec_pipe[0], &err, sizeof err)) {
      report.exec_errno = err == 0 ? ENOEXEC : err;
      waitpid(program, nullptr, 0);
      WriteAll(report_pipe[1], &report, sizeof report);
      _exit(0);
    }
    // Checks every 10 ms while waited <= wait_ms, e.g. wait_ms 100 allows up to 11 checks; wait_ms
    // -1 skips the wait and reports the program as still running.
    for (int waited = 0; wait_ms >= 0 && waited <= wait_ms; waited += 10) {
      int status = 0;
      pid_t r = waitpid(program, &status, WNOHANG);
      if (r == program) {
        report.exited = 1;
        report.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r < 0) break;
      SleepBriefly();
    }
    WriteAll(report_pipe[1], &report, sizeof report);
    _exit(0);
  }
  close(report_pipe[1]);
  close(exec_pipe[0]);
  // Our copy of the exec pipe's write end must be closed too, or the middle process would never
  // see end of file.
  close(exec_pipe[1]);
  SpawnReport report;
  bool ok = ReadAll(report_pipe[0], &report, sizeof report);
  close(report_pipe[0]);
  // Reaping the middle process leaves no zombie of ours.
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Without a full report, the middle process died early and the outcome is unknown.
  if (!ok) return std::nullopt;
  return report;
}

int CodeForErrno(int err) {
  switch (err) {
    case ENOENT: return kOpenFileNotFound;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return kOpenAccessDenied;
    case ENOEXEC: return kOpenBadProgram;
    case ENOMEM: return kOpenOutOfMemory;
    // Errors not listed give 0.
    default: return 0;
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Finds a program name through PATH; a name with a "/" is taken as it is.
std::optional<std::string> FindInPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH entry means the current directory, e.g. "/bin::/usr/bin" tries ./name second;
    // the <= bound also tries the empty entry after a trailing colon.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool UsableText(std::string_view text) {
  // A NUL would cut the text short when it is passed as a C string.
  return !text.empty() && text.size() <= kMaxCommandText &&
         text.find('\0') == std::string_view::npos;
}

// Runs a query program and returns what it printed (bounded), or nullopt when
// it could not run, failed, or took too long.
std::optional<std::string> CaptureOutput(const std::vector<std::string>& argv) {
  // argv must not be empty.
  std::optional<std::string> program = FindInPath(argv[0]);
  if (!program) return std::nullopt;
  std::vector<char*> args = ArgvPointers(argv);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  pid_t child = fork();
  if (child < 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::nullopt;
  }
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 2);
    }
    // dup2 clears close-on-exec on descriptor 1, so that descriptor survives exec while the pipe's
    // original descriptors close.
    dup2(out_pipe[1], 1);
    execv(program->c_str(), args.data());
    _exit(127);
  }
  // Closing our write end lets read return 0 once the child and anything that inherited its stdout
  // have closed it.
  close(out_pipe[1]);
  std::string output;
  bool too_long = false;
  int waited = 0;
  for (;;) {
    struct pollfd pfd = {out_pipe[0], POLLIN, 0};
    int r = poll(&pfd, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // Only silent 50 ms slices count, so the limit is about 5000 ms without output rather than
      // the total run time.
      waited += 50;
      if (waited >= kQueryWaitMs) {
        too_long = true;
        break;
      }
      continue;
    }
    char buffer[512];
    ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // More than 4096 bytes in total counts as too long; the child is killed and nothing is
    // returned.
    if (output.size() + static_cast<std::size_t>(n) > kMaxHandlerOutput) {
      too_long = true;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  if (too_long) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 yields the output, and an exec failure shows up as 127.
  if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::string Trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                   text[e - 1] == '\n'))
    --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> ApplicationDirectories() {
  std::vector<std::string> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The user's directory comes first (XDG_DATA_HOME, else HOME/.local/share), then each
  // XDG_DATA_DIRS entry, so earlier entries take precedence; empty entries are skipped.
  if (data_home != nullptr && *data_home != '\0') {
    dirs.push_back(std::string(data_home) + "/applications");
  } else if (home != nullptr && *home != '\0') {
    dirs.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = (data_dirs != nullptr && *data_dirs != '\0') ? data_dirs
                                                                  : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start) + "/applications");
    start = end + 1;
  }
  return dirs;
}

// The Exec value of the [Desktop Entry] group of a desktop file's text.
std::optional<std::string> ExecOfDesktopEntry(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    std::string t = Trim(line);
    if (!t.empty() && t.front() == '[') {
      // Any group header switches the group, and only lines under [Desktop Entry] are searched.
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (in_entry && t.rfind("Exec=", 0) == 0) {
      std::string value = Trim(std::string_view(t).substr(5));
      // The first Exec key decides, and an empty value gives nullopt without looking further.
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

int OpenWithDesktopOpener(std::string_view url, int wait_ms) {
  if (!UsableText(url)) return kOpenFileNotFound;
  std::optional<std::string> opener = FindInPath("xdg-open");
  if (!opener) return kOpenFileNotFound;
  std::optional<SpawnReport> report = Spawn(*opener, {"xdg-open", std::string(url)}, "", wait_ms);
  // A Spawn that fails outright is reported with the out-of-memory code.
  if (!report) return kOpenOutOfMemory;
  if (report->exec_errno != 0) return CodeForErrno(report->exec_errno);
  if (!report->exited) return kOpenSucceeded;  // still busy opening: it started
  switch (report->exit_code) {
    case 0: return kOpenSucceeded;
    case 2: return kOpenFileNotFound;
    default: return kOpenNoAssociation;  // 1 bad call, 3 no tool, 4 action failed
  }
}

std::optional<std::string> RegisteredWebHandler() {
  std::optional<std::string> output = CaptureOutput({"xdg-mime", "query", "default", "text/html"});
  if (!output) return std::nullopt;
  std::string name = Trim(*output);
  std::size_t newline = name.find('\n');
  // Only the first line of the query's output is used as the name.
  if (newline != std::string::npos) name = Trim(name.substr(0, newline));
  const std::string suffix = ".desktop";
  // The name must end in .desktop with something before it, contain no slash and not start with a
  // dot, so it stays a plain file name inside each directory.
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      name.find('/') != std::string::npos || name.front() == '.')
    return std::nullopt;
  for (const std::string& dir : ApplicationDirectories()) {
    std::string path = dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // At most 64 KiB is read, and a longer file is cut there.
    std::string text(kMaxDesktopFile, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::optional<std::string> exec = ExecOfDesktopEntry(text);
    // A file without a usable Exec falls through to the next directory.
    if (exec) return exec;
  }
  return std::nullopt;
}

int RunCommandLine(std::string_view command_line) {
  if (!UsableText(command_line)) return kOpenFileNotFound;
  std::vector<std::string> words = process::SplitCommandLine(command_line);
  if (words.empty()) return kOpenFileNotFound;
  std::optional<std::string> program = FindInPath(words[0]);
  if (!program) return kOpenFileNotFound;
  // With wait_ms -1, success means only that exec worked, not how the program ended.
  std::optional<SpawnReport> report = Spawn(*program, words, "", -1);
  if (!report) return kOpenOutOfMemory;
  if (report->exec_errno != 0) return CodeForErrno(report->exec_errno);
  return kOpenSucceeded;
}

int OpenUrl(std::string_view url) {
  int result = OpenWithDesktopOpener(url);
  // Results above 32 are returned as they are; anything else leads to trying the registered
  // browser's command line.
  if (result > 32) return result;
  std::optional<std::string> handler = RegisteredWebHandler();
  // Without a handler, the opener's own failure code is returned.
  if (!handler) return result;
  return RunCommandLine(HandlerCommandLine(*handler, url));
}

bool StartDetached(std::string_view program, const std::vector<std::string>& argv,
                   std::string_view directory) {
  if (program.empty() || argv.empty() || program.find('\0') != std::string_view::npos ||
      directory.find('\0') != std::string_view::npos)
    return false;
  std::string path(program);
  if (path.find('/') == std::string::npos) {
    std::string dir = directory.empty() ? std::string(".") : std::string(directory);
    // A bare name is taken from the directory, or ".", and is not searched in PATH; e.g. "tool"
    // with "/opt/x" becomes "/opt/x/tool".
    path = dir + "/" + path;
  }
  std::optional<SpawnReport> report = Spawn(path, argv, std::string(directory), -1);
  // Returns true once exec has succeeded; the program's later exit is not watched.
  return report && report->exec_errno == 0;
}

}  // namespace platform::shell
