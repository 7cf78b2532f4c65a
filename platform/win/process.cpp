#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>

#include "platform/fs.h"
#include "platform/win/wide.h"

namespace platform::process {
namespace {

// The handles of the children we started: their exit codes stay readable
// after they end, and their ids cannot pass to another process meanwhile.
std::mutex g_children_mutex;
std::map<Pid, HANDLE> g_children;

HANDLE ChildHandle(Pid pid) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto it = g_children.find(pid);
  return it == g_children.end() ? nullptr : it->second;
}

void ForgetChild(Pid pid) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  auto it = g_children.find(pid);
  if (it == g_children.end()) return;
  CloseHandle(it->second);
  g_children.erase(it);
}

std::string ImagePath(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return {};
  wchar_t buffer[32768];
  DWORD size = sizeof buffer / sizeof buffer[0];
  std::string path;
  if (QueryFullProcessImageNameW(h, 0, buffer, &size)) path = win::Narrow(std::wstring_view(buffer, size));
  CloseHandle(h);
  return path;
}

std::string ModulePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win::Narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// A standard output of a hidden child: the file created or emptied, or NUL.
HANDLE OpenOutput(const std::string& file, SECURITY_ATTRIBUTES& inherit) {
  if (file.empty()) {
    return CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                       nullptr);
  }
  return CreateFileW(win::WidePath(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The name of a "NAME=value" entry. The system's own entries for the current
// folder of each drive start with "=" ("=C:=C:\game"), so the name's end is
// looked for after the first character.
std::wstring_view EntryName(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with the given entries over it, as CreateProcessW takes it:
// "NAME=value" strings, each ended by a zero, the whole ended by another,
// sorted by name without regard to case (names are case-blind on Windows).
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::string>& given) {
  std::vector<std::wstring> entries;
  for (const std::string& entry : given) entries.push_back(win::Wide(entry));
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* e = ours; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      const bool replaced = std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(given.size()),
                                        [&](const std::wstring& g) { return SameName(EntryName(g), EntryName(entry)); });
      if (!replaced) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(ours);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = EntryName(a), y = EntryName(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> list;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    ProcessInfo info;
    info.pid = static_cast<Pid>(entry.th32ProcessID);
    info.exe_name = win::Narrow(entry.szExeFile);
    info.exe_path = ImagePath(entry.th32ProcessID);
    list.push_back(std::move(info));
  }
  CloseHandle(snapshot);
  return list;
}

Pid CurrentPid() { return static_cast<Pid>(GetCurrentProcessId()); }

Pid ParentPid() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  Pid parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = static_cast<Pid>(entry.th32ParentProcessID);
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

std::string CurrentExecutablePath() { return ModulePath(); }

std::optional<Pid> Start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty()) return std::nullopt;
  std::wstring command = win::CommandLine(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE input = INVALID_HANDLE_VALUE, output = INVALID_HANDLE_VALUE, error = INVALID_HANDLE_VALUE;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (options.hidden) {
    // No console at all rather than a hidden one: a console is served by a
    // host process of its own that holds whatever the child was given. Under
    // Wine that host ends only some time after the child, and after a killed
    // child now and then never, keeping the child's output open.
    flags |= DETACHED_PROCESS;
    input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    output = OpenOutput(options.output_file, inherit);
    if (!options.error_file.empty()) error = OpenOutput(options.error_file, inherit);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error != INVALID_HANDLE_VALUE ? error : output;
  }
  // A program without a folder is searched on PATH (with ".exe" added) by
  // the system when the application name is left out.
  const std::wstring directory =
      options.working_directory.empty() ? std::wstring() : win::Wide(fs::NativePath(options.working_directory));
  PROCESS_INFORMATION started{};
  std::vector<wchar_t> environment;
  if (!options.environment.empty()) environment = EnvironmentBlock(options.environment);
  const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, options.hidden, flags,
                                 environment.empty() ? nullptr : environment.data(),
                                 directory.empty() ? nullptr : directory.c_str(), &startup, &started);
  const DWORD start_error = GetLastError();
  for (HANDLE h : {input, output, error}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!ok) {
    ::SetLastError(start_error);
    return std::nullopt;
  }
  CloseHandle(started.hThread);
  const Pid pid = static_cast<Pid>(started.dwProcessId);
  win::AdoptChild(pid, started.hProcess);
  return pid;
}

bool IsAlive(Pid pid) {
  if (pid <= 0) return false;
  if (HANDLE child = ChildHandle(pid)) return WaitForSingleObject(child, 0) == WAIT_TIMEOUT;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

std::optional<int> Wait(Pid pid, int timeout_ms) {
  HANDLE child = ChildHandle(pid);
  const bool ours = child != nullptr;
  HANDLE h = ours ? child : OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  const DWORD waited = WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  std::optional<int> code;
  DWORD exit_code = 0;
  // Only our own children tell their code, as on the other system.
  if (waited == WAIT_OBJECT_0 && ours && GetExitCodeProcess(h, &exit_code)) code = static_cast<int>(exit_code);
  if (ours) {
    if (code) ForgetChild(pid);
  } else {
    CloseHandle(h);
  }
  return code;
}

bool Kill(Pid pid) {
  if (pid <= 0) return false;
  if (HANDLE child = ChildHandle(pid)) return TerminateProcess(child, 137) != 0;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool ok = TerminateProcess(h, 137) != 0;
  CloseHandle(h);
  return ok;
}

bool RequestStop(Pid) { return false; }

void ExitNow(int code) { TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code)); for (;;) Sleep(INFINITE); }

}  // namespace platform::process

namespace platform::win {

void AdoptChild(int pid, void* process_handle) {
  using process::g_children;
  std::lock_guard<std::mutex> lock(process::g_children_mutex);
  auto [it, fresh] = g_children.emplace(pid, static_cast<HANDLE>(process_handle));
  if (!fresh) {  // an ended child's id given out again
    CloseHandle(it->second);
    it->second = static_cast<HANDLE>(process_handle);
  }
}

}  // namespace platform::win
