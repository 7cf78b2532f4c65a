/*
 * Writes and reads files meant for the current user only. The writer creates a new owner-only file
 * and syncs it to disk. The reader refuses anything that is not a regular file, is open to group
 * or others, or exceeds a byte limit.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace platform::fs {

bool WriteNewPrivateFile(std::string_view path, std::string_view data) {
  const std::string native = NativePath(path);
  // O_EXCL fails if the path already exists, and O_NOFOLLOW rejects a symlink as the last
  // component, so the data lands only in a freshly made 0600 file.
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // fsync runs even after a failed write, and either failure makes the result false.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

PrivateReadError ReadPrivateFile(std::string_view path, std::size_t max_bytes, std::string& out) {
  out.clear();
  const std::string native = NativePath(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then rejects as not regular.
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PrivateReadError::kCannotOpen;
  struct stat st {};
  PrivateReadError result = PrivateReadError::kNone;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = PrivateReadError::kCannotOpen;
  } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    result = PrivateReadError::kOthersCanUse;
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    result = PrivateReadError::kTooLarge;
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = PrivateReadError::kCannotOpen;
        break;
      }
      if (n == 0) break;
      // The file may have grown since fstat.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
        result = PrivateReadError::kTooLarge;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (result != PrivateReadError::kNone) out.clear();
  return result;
}

}  // namespace platform::fs
