/*
 * Lists, starts, watches and stops processes on Linux through /proc, posix_spawn, waitpid and
 * kill. IsAlive and Wait both reap exited children through ReapIfEnded, which stores each reaped
 * child's exit code in g_reaped under a mutex. Wait then removes the entry, so a code reaped by
 * IsAlive is still returned once by Wait. Start merges the given environment over the inherited
 * one and resets selected signals in the child.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/clock.h"

extern char** environ;

namespace platform::process {
namespace {

// Exit codes of our own children that IsAlive reaped before Wait asked.
std::mutex g_reaped_mutex;
std::map<Pid, int> g_reaped;

int DecodeStatus(int status) {
  // A normal exit gives its status, death by a signal gives 128 plus the signal number (e.g.
  // SIGKILL, 9, gives 137), and anything else gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps pid if it is our exited child. Returns true with the code when it has
// ended (now or earlier), false while it runs or when it is not our child.
bool ReapIfEnded(Pid pid, int& code, bool& is_child) {
  {
    std::lock_guard<std::mutex> lock(g_reaped_mutex);
    auto it = g_reaped.find(pid);
    if (it != g_reaped.end()) {
      code = it->second;
      is_child = true;
      return true;
    }
  }
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    code = DecodeStatus(status);
    is_child = true;
    std::lock_guard<std::mutex> lock(g_reaped_mutex);
    g_reaped[pid] = code;
    return true;
  }
  // waitpid returns 0 for a child of ours that still runs; -1, for example with ECHILD, means it
  // is not our child.
  is_child = r == 0;
  return false;
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  // One byte of the buffer is held back, so targets of 4095 bytes or more come back truncated;
  // errors give an empty string.
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> list;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return list;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are whole positive numbers are process entries; others, such as self, are
    // skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    ProcessInfo info;
    info.pid = static_cast<Pid>(pid);
    std::string base = std::string("/proc/") + e->d_name;
    info.exe_path = ReadLink(base + "/exe");
    // A program replaced while it runs shows " (deleted)" after its path.
    static constexpr std::string_view kDeleted = " (deleted)";
    // Strips the suffix, e.g. "/usr/bin/app (deleted)" becomes "/usr/bin/app"; a path made of the
    // suffix alone is kept.
    if (info.exe_path.size() > kDeleted.size() &&
        info.exe_path.compare(info.exe_path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      info.exe_path.resize(info.exe_path.size() - kDeleted.size());
    }
    if (!info.exe_path.empty()) {
      info.exe_name = BaseName(info.exe_path);
    } else {
      std::string comm;
      int fd = ::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) comm.assign(buffer, static_cast<std::size_t>(n));
        ::close(fd);
      }
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      info.exe_name = comm;
    }
    list.push_back(std::move(info));
  }
  ::closedir(dir);
  return list;
}

Pid CurrentPid() { return ::getpid(); }

Pid ParentPid() { return ::getppid(); }

std::string CurrentExecutablePath() { return ReadLink("/proc/self/exe"); }

std::optional<Pid> Start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.hidden) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const auto to_file = [&](int fd, const std::string& file) {
      if (file.empty()) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
    };
    to_file(1, options.output_file);
    if (options.error_file.empty()) {
      // File actions run in order, so stderr duplicates the stdout that was already reopened.
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      to_file(2, options.error_file);
    }
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling whatever we ignore.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask means the child starts with no signals blocked, whatever our own mask is.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Our environment with the given entries over it.
  std::vector<std::string> entries = options.environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // An inherited entry is dropped when a given entry starts with its name and '='; e.g. a given
    // PATH=/x replaces the inherited PATH while HOME is kept. Given entries come first.
    const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                      [&](const std::string& given) {
                                        return given.size() > name.size() && given[name.size()] == '=' &&
                                               given.compare(0, name.size(), name) == 0;
                                      });
    if (!replaced) entries.emplace_back(entry);
  }
  std::vector<char*> envp;
  // envp points into the strings of entries, which must not change until the spawn call returns.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // A name without a slash is looked up through PATH by posix_spawnp.
  bool has_slash = argv[0].find('/') != std::string::npos;
  int rc = has_slash ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data())
                     : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, so it is copied there for the
    // caller.
    errno = rc;
    return std::nullopt;
  }
  return pid;
}

bool IsAlive(Pid pid) {
  if (pid <= 0) return false;
  int code = 0;
  bool is_child = false;
  if (ReapIfEnded(pid, code, is_child)) return false;
  if (is_child) return true;
  // EPERM from the null signal means the process exists but belongs to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<int> Wait(Pid pid, int timeout_ms) {
  // A negative timeout waits without limit because the deadline check below is skipped; zero
  // checks once.
  std::uint64_t deadline = clock::SteadyMs() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int code = 0;
    bool is_child = false;
    if (ReapIfEnded(pid, code, is_child)) {
      std::lock_guard<std::mutex> lock(g_reaped_mutex);
      g_reaped.erase(pid);
      return code;
    }
    // For a process not ours, nullopt is returned once it is gone, because no exit code can be
    // read for it.
    if (!is_child && !IsAlive(pid)) return std::nullopt;  // not ours: no code to tell
    if (timeout_ms >= 0 && clock::SteadyMs() >= deadline) return std::nullopt;
    clock::SleepMs(5);
  }
}

bool Kill(Pid pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool RequestStop(Pid pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

// _exit skips atexit handlers and static destructors.
void ExitNow(int code) { _exit(code); }

}  // namespace platform::process
