/*
 * Opens a path as a binary read stream only when it is a regular file, refusing other kinds with
 * EACCES.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"

namespace platform::fs {

std::FILE* OpenReadStream(std::string_view path) {
  const std::string native = NativePath(path);
  // O_NONBLOCK keeps the open from waiting on a FIFO; it is cleared before the stream is built.
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace platform::fs
