/*
 * Console helpers. IsTerminal and Columns ask the console about a stdio stream's system handle.
 * ReadLine reads that handle one byte at a time, and UseParentConsole points missing standard
 * streams at the parent's console.
 */
#include "platform/terminal.h"

#include <windows.h>
#include <io.h>

namespace platform::terminal {
namespace {
HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

// A standard handle that leads somewhere: a window program started from a
// console has none; started with redirections it has them.
bool Connected(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, so a pipe or a file gives false.
  return stream != nullptr && GetConsoleMode(HandleOf(stream), &mode) != 0;
}

int Columns(std::FILE* stream) {
  if (!IsTerminal(stream)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return 0;
  // This is the width of the visible window, not of the buffer; Left 0 and Right 79 give 80.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::optional<std::string> ReadLine(std::FILE* stream, std::size_t max_bytes) {
  if (stream == nullptr) return std::nullopt;
  HANDLE h = HandleOf(stream);
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    // End of input before any byte gives nullopt. After some bytes, the partial line is returned
    // as it is, with no carriage return stripped.
    if (!ReadFile(h, &c, 1, &n, nullptr) || n == 0) return any ? std::optional<std::string>(line) : std::nullopt;
    any = true;
    if (c == '\n') break;
    // Bytes past max_bytes are still read but dropped, so the next call starts after the newline.
    if (line.size() < max_bytes) line += c;
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void UseParentConsole() {
  const bool in = Connected(STD_INPUT_HANDLE);
  const bool out = Connected(STD_OUTPUT_HANDLE);
  const bool err = Connected(STD_ERROR_HANDLE);
  if (in && out && err) return;
  // Without a parent console this fails, and the streams stay as they were.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!in && std::freopen("CONIN$", "r", stdin) != nullptr) SetStdHandle(STD_INPUT_HANDLE, HandleOf(stdin));
  if (!out && std::freopen("CONOUT$", "w", stdout) != nullptr) SetStdHandle(STD_OUTPUT_HANDLE, HandleOf(stdout));
  if (!err && std::freopen("CONOUT$", "w", stderr) != nullptr) SetStdHandle(STD_ERROR_HANDLE, HandleOf(stderr));
}

}  // namespace platform::terminal
