#include "platform/terminal.h"

#include <windows.h>
#include <io.h>

namespace platform::terminal {
namespace {
HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }
}  // namespace

bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  return stream != nullptr && GetConsoleMode(HandleOf(stream), &mode) != 0;
}

int Columns(std::FILE* stream) {
  if (!IsTerminal(stream)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return 0;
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
    if (!ReadFile(h, &c, 1, &n, nullptr) || n == 0) return any ? std::optional<std::string>(line) : std::nullopt;
    any = true;
    if (c == '\n') break;
    if (line.size() < max_bytes) line += c;
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform::terminal
