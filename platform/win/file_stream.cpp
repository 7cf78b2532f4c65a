/*
 * Opens an existing disk file for binary reading as a C stdio stream, and lets others read, write,
 * rename or delete it meanwhile; anything that is not a disk file is refused with
 * ERROR_ACCESS_DENIED.
 */
#include "platform/file_stream.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/win/wide.h"

namespace platform::fs {

std::FILE* OpenReadStream(std::string_view path) {
  HANDLE h = CreateFileW(win::WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "rb");
  // Once _open_osfhandle succeeds the descriptor owns the handle, so _close releases both.
  if (stream == nullptr) _close(fd);
  return stream;
}

}  // namespace platform::fs
