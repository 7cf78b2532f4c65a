/*
 * POSIX helpers for a stdio stream: whether it is a terminal, its width in columns, and reading
 * one line straight from its descriptor.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::terminal {

bool IsTerminal(std::FILE* stream) {
  return stream != nullptr && ::isatty(::fileno(stream)) == 1;
}

int Columns(std::FILE* stream) {
  if (!IsTerminal(stream)) return 0;
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  // 0 stands for not a terminal or no size known.
  return size.ws_col;
}

std::optional<std::string> ReadLine(std::FILE* stream, std::size_t max_bytes) {
  if (stream == nullptr) return std::nullopt;
  const int fd = ::fileno(stream);
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    // One byte per read() on the descriptor, so nothing past the newline is consumed.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // nullopt only when end of file or an error comes before any byte.
    if (n <= 0) return any ? std::optional<std::string>(line) : std::nullopt;
    any = true;
    if (c == '\n') break;
    // Bytes past max_bytes are dropped while the rest of the line is still consumed.
    if (line.size() < max_bytes) line += c;
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A Linux program always has its standard streams.
void UseParentConsole() {}

}  // namespace platform::terminal
