#include "platform/pipe_process.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace platform::pipe {
namespace {

HANDLE ToHandle(Handle h) { return LongToHandle(h); }
Handle FromHandle(HANDLE h) { return HandleToLong(h); }

// How long a reader waits between looks at a pipe that has nothing yet.
// Anonymous pipes cannot be waited on; the waker's event is waited on in
// between, so a wake is seen at once.
constexpr DWORD kPipeLookMs = 5;

}  // namespace

std::optional<Pair> Create() {
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return std::nullopt;
  return Pair{FromHandle(read), FromHandle(write)};
}

void Close(Handle& handle) {
  if (handle == kInvalidHandle) return;
  CloseHandle(ToHandle(handle));
  handle = kInvalidHandle;
}

bool SetNonBlockingWrite(Handle handle) {
  if (handle == kInvalidHandle) return false;
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  return SetNamedPipeHandleState(ToHandle(handle), &mode, nullptr, nullptr) != 0;
}

Handle StandardInput() { return FromHandle(GetStdHandle(STD_INPUT_HANDLE)); }
Handle StandardOutput() { return FromHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle StandardError() { return FromHandle(GetStdHandle(STD_ERROR_HANDLE)); }

bool WriteAll(Handle handle, std::string_view data) {
  if (handle == kInvalidHandle) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD ask = data.size() - done > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size() - done);
    if (!WriteFile(ToHandle(handle), data.data() + done, ask, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// The waker is a manual-reset event: once set, every later wait sees it.
Waker::Waker() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) pair_.read = FromHandle(event);
}

Waker::~Waker() { Close(pair_.read); }

void Waker::Wake() {
  if (pair_.read != kInvalidHandle) SetEvent(ToHandle(pair_.read));
}

bool Waker::woken() const {
  return pair_.read != kInvalidHandle && WaitForSingleObject(ToHandle(pair_.read), 0) == WAIT_OBJECT_0;
}

std::int64_t ReadSome(Handle handle, void* buffer, std::size_t size, const Waker& waker) {
  if (handle == kInvalidHandle) return -1;
  HANDLE h = ToHandle(handle);
  const DWORD ask = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
  if (GetFileType(h) != FILE_TYPE_PIPE) {
    // A console or a file: read as it comes.
    DWORD n = 0;
    if (!ReadFile(h, buffer, ask, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return n;
  }
  for (;;) {
    if (waker.woken()) return -1;
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    if (available > 0) {
      DWORD n = 0;
      if (!ReadFile(h, buffer, available < ask ? available : ask, &n, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
      return n;
    }
    if (waker.valid()) {
      WaitForSingleObject(ToHandle(waker.wait_handle()), kPipeLookMs);
    } else {
      Sleep(kPipeLookMs);
    }
  }
}

// Writes to a pipe whose reader has gone fail with ERROR_NO_DATA on Windows;
// there is no signal to ignore.
void IgnoreBrokenPipeSignal() {}

}  // namespace platform::pipe

namespace platform::pipe_process {
namespace {

HANDLE Inheritable(pipe::Handle handle, bool input) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (handle == pipe::kInvalidHandle)
    return CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), LongToHandle(handle), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return INVALID_HANDLE_VALUE;
  return copy;
}

}  // namespace

std::optional<int> StartHidden(const std::vector<std::string>& argv, const StdHandles& handles, int* error_code) {
  if (error_code) *error_code = 0;
  if (argv.empty() || argv[0].empty()) {
    if (error_code) *error_code = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  HANDLE std_handles[3] = {Inheritable(handles.input, true), Inheritable(handles.output, false),
                           Inheritable(handles.error, false)};
  auto close_all = [&] {
    for (HANDLE h : std_handles)
      if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  };
  for (HANDLE h : std_handles) {
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
      if (error_code) *error_code = static_cast<int>(GetLastError());
      close_all();
      return std::nullopt;
    }
  }
  // Nothing but the three standard handles reaches the child. It gets no
  // console (see process::Start): a console host would hold them too.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_memory(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  const bool listed = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, std_handles,
                                                sizeof std_handles, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = std_handles[0];
  startup.StartupInfo.hStdOutput = std_handles[1];
  startup.StartupInfo.hStdError = std_handles[2];
  startup.lpAttributeList = listed ? list : nullptr;
  const std::wstring application = win::WidePath(argv[0]);
  std::wstring command = win::CommandLine(argv);
  PROCESS_INFORMATION started{};
  const BOOL ok = listed && CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                                           DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT |
                                               CREATE_UNICODE_ENVIRONMENT,
                                           nullptr, nullptr, &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(list);
  close_all();
  if (!ok) {
    if (error_code) *error_code = static_cast<int>(error);
    return std::nullopt;
  }
  CloseHandle(started.hThread);
  // Kept, so that process::Wait tells the child's exit code.
  win::AdoptChild(static_cast<int>(started.dwProcessId), started.hProcess);
  return static_cast<int>(started.dwProcessId);
}

}  // namespace platform::pipe_process
