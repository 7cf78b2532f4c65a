/*
 * Positioned file I/O and memory-mapped views on Windows handles, with a few process helpers.
 * BlockFile keeps its handle as an int in fd_ (-1 when closed), and each failure records the
 * system's error code in error_ for the caller to read. Reads and writes carry their offset in
 * every call, so no shared file position exists. MappedView maps a byte range of an open
 * BlockFile, widening it to the system's allocation granularity.
 */
#include "platform/block_file.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/win/wide.h"

namespace platform {
namespace {

// The handle crosses to int through HandleToLong and back here, so fd_ can hold it.
HANDLE ToHandle(int fd) { return LongToHandle(fd); }
// ReadFile and WriteFile take a DWORD count; a longer request is split into 1 GiB calls, so 3 GiB
// takes three.
constexpr DWORD kMaxIo = 1u << 30;

// Splits a 64-bit offset into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

BlockFile::~BlockFile() { Close(); }

// Returns false so callers can write return Fail().
bool BlockFile::Fail() {
  error_ = LastErrorCode();
  return false;
}

// Close first, so opening again never leaks the earlier handle; a writable open creates a missing
// file.
bool BlockFile::Open(std::string_view path, bool writable) {
  Close();
  HANDLE h = CreateFileW(win::WidePath(path).c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         writable ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  // Pipes, consoles and devices are refused, and the caller sees an access-denied code.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return Fail();
  }
  fd_ = HandleToLong(h);
  writable_ = writable;
  error_ = 0;
  return true;
}

void BlockFile::Close() {
  if (fd_ != -1) CloseHandle(ToHandle(fd_));
  fd_ = -1;
  writable_ = false;
}

std::optional<std::uint64_t> BlockFile::Size() {
  LARGE_INTEGER size;
  if (fd_ == -1 || !GetFileSizeEx(ToHandle(fd_), &size)) {
    Fail();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool BlockFile::SetSize(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(ToHandle(fd_), FileEndOfFileInfo, &end, sizeof end)) return Fail();
  return true;
}

// NTFS gives a file its clusters as its length grows; the space check before
// the download has made sure they are there.
bool BlockFile::Reserve(std::uint64_t, std::uint64_t) { return fd_ != -1; }

// Short reads continue at the advanced offset until length bytes are in.
bool BlockFile::ReadAt(void* buffer, std::size_t length, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    const DWORD ask = length > kMaxIo ? kMaxIo : static_cast<DWORD>(length);
    if (!ReadFile(ToHandle(fd_), p, ask, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        error_ = 38;  // "reached the end of the file"
        return false;
      }
      return Fail();
    }
    // A zero-byte read at the end sets the same code as the ERROR_HANDLE_EOF failure, so callers
    // see one end-of-file error either way.
    if (n == 0) {
      error_ = 38;
      return false;
    }
    p += n;
    length -= n;
    offset += n;
  }
  return true;
}

bool BlockFile::WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0) {
    OVERLAPPED at = At(offset);
    DWORD n = 0;
    const DWORD ask = length > kMaxIo ? kMaxIo : static_cast<DWORD>(length);
    if (!WriteFile(ToHandle(fd_), p, ask, &n, &at)) return Fail();
    p += n;
    length -= n;
    offset += n;
  }
  return true;
}

bool BlockFile::Flush() {
  if (!FlushFileBuffers(ToHandle(fd_))) return Fail();
  return true;
}

MappedView::~MappedView() { Unmap(); }

std::size_t MappedView::Granularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

bool MappedView::Map(BlockFile& file, std::uint64_t offset, std::size_t length, bool writable) {
  Unmap();
  // Nothing is mapped; a length of 0 passed to MapViewOfFile would map up to the mapping's end.
  if (length == 0) return true;
  // With a granularity of 65536, offset 70000 and length 100, base is 65536, lead 4464 and end
  // 70100.
  const std::uint64_t base = offset - offset % Granularity();
  const std::size_t lead = static_cast<std::size_t>(offset - base);
  const std::uint64_t end = offset + length;
  HANDLE mapping = CreateFileMappingW(ToHandle(file.descriptor()), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      static_cast<DWORD>(end >> 32), static_cast<DWORD>(end), nullptr);
  if (mapping == nullptr) {
    error_ = LastErrorCode();
    return false;
  }
  void* p = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, static_cast<DWORD>(base >> 32),
                          static_cast<DWORD>(base), lead + length);
  // The view keeps the mapping object alive.
  CloseHandle(mapping);
  if (p == nullptr) {
    error_ = LastErrorCode();
    return false;
  }
  // base_ and mapped_ cover the whole view for Unmap and Flush; data_ and length_ cover only the
  // requested range.
  base_ = p;
  mapped_ = lead + length;
  data_ = static_cast<char*>(p) + lead;
  length_ = length;
  error_ = 0;
  return true;
}

void MappedView::Unmap() {
  if (base_ != nullptr) UnmapViewOfFile(base_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  length_ = 0;
}

bool MappedView::Flush() {
  // A view that holds nothing has nothing to flush, and that counts as success.
  if (base_ == nullptr) return true;
  if (!FlushViewOfFile(base_, mapped_)) {
    error_ = LastErrorCode();
    return false;
  }
  return true;
}

// Creates the directories above a file by cutting its native path at the last backslash.
bool MakeParentDirectories(std::string_view file_path) {
  const std::string native = fs::NativePath(file_path);
  std::size_t slash = std::string::npos;
  for (std::size_t i = 0; i < native.size(); ++i) {
    // Skips the second byte of a GBK double-byte character, which may equal the backslash byte.
    if (static_cast<unsigned char>(native[i]) >= 0x81 && static_cast<unsigned char>(native[i]) <= 0xFE) {
      ++i;
      continue;
    }
    if (native[i] == '\\') slash = i;
  }
  // No backslash, or only a leading one, means nothing needs creating.
  if (slash == std::string::npos || slash == 0) return true;
  return fs::MakeDirectories(native.substr(0, slash));
}

void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// Windows has no per-process file size limit; the tests that need one run on
// the other system only.
bool LimitFileSize(std::uint64_t) { return false; }

}  // namespace platform
