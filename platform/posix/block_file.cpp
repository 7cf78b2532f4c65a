/*
 * BlockFile owns one descriptor for positional reads and writes, sizing, preallocation and
 * syncing, and records the last failure in error_ through Fail. MappedView maps a byte range of an
 * open BlockFile through its descriptor. It keeps both the page-aligned mapping it must unmap and
 * the caller's view inside it. Free functions create a file's parent folders, lower the calling
 * thread's priority and cap the size of files the process may write.
 */
#include "platform/block_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/fs.h"
#include "platform/last_error.h"

namespace platform {

BlockFile::~BlockFile() { Close(); }

// Lets each failure path end in return Fail(), recording the error code and yielding false in one
// step.
bool BlockFile::Fail() {
  error_ = LastErrorCode();
  return false;
}

bool BlockFile::Open(std::string_view path, bool writable) {
  // Any earlier descriptor is closed first, so a failed Open leaves the object closed. A writable
  // open creates a missing file with mode 0644; a read-only open never creates one.
  Close();
  const std::string native = fs::NativePath(path);
  const int flags = (writable ? (O_RDWR | O_CREAT) : O_RDONLY) | O_CLOEXEC;
  fd_ = ::open(native.c_str(), flags, 0644);
  if (fd_ < 0) return Fail();
  struct stat st {};
  errno = 0;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Directories and devices are not files we can keep blocks in.
    if (errno == 0 || (st.st_mode & S_IFMT) != S_IFREG) errno = EISDIR;
    // The error is recorded before Close runs and resets the object.
    Fail();
    Close();
    return false;
  }
  writable_ = writable;
  error_ = 0;
  return true;
}

void BlockFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  writable_ = false;
}

std::optional<std::uint64_t> BlockFile::Size() {
  struct stat st;
  // Returns nullopt when no file is open or fstat fails, recording the error.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    Fail();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

bool BlockFile::SetSize(std::uint64_t size) {
  // ftruncate zero-fills when growing and discards the tail when shrinking.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail();
  return true;
}

bool BlockFile::Reserve(std::uint64_t offset, std::uint64_t length) {
  const int rc = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
  if (rc == 0) return true;
  // File systems without allocation support fall back to writing.
  if (rc == EOPNOTSUPP || rc == EINVAL) return true;
  // posix_fallocate returns its error number instead of setting errno, so it is copied into errno
  // before Fail.
  errno = rc;
  return Fail();
}

bool BlockFile::ReadAt(void* buffer, std::size_t length, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    // pread may return fewer bytes than asked. The loop advances buffer, length and offset by each
    // partial count until the range is filled, and retries calls interrupted by a signal.
    const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (n == 0) {
      errno = EIO;  // the file ends before the range does
      error_ = 38;  // "reached the end of the file"
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool BlockFile::WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    p += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool BlockFile::Flush() {
  // fdatasync writes the data and the metadata needed to read it back, skipping timestamps.
  if (::fdatasync(fd_) != 0) return Fail();
  return true;
}

MappedView::~MappedView() { Unmap(); }

std::size_t MappedView::Granularity() {
  const long page = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf cannot report the page size.
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

bool MappedView::Map(BlockFile& file, std::uint64_t offset, std::size_t length, bool writable) {
  Unmap();
  // mmap needs a page-aligned file offset, so the mapping starts at the page holding offset.
  // Example with 4096-byte pages: offset 10000 gives base 8192 and lead 1808. lead + length bytes
  // are then mapped, and data_ points 1808 bytes in.
  const std::uint64_t base = offset - offset % Granularity();
  const std::size_t lead = static_cast<std::size_t>(offset - base);
  // A zero-length request maps nothing and succeeds with a null data pointer.
  if (length == 0) {
    data_ = nullptr;
    length_ = 0;
    return true;
  }
  void* p = ::mmap(nullptr, lead + length, writable ? (PROT_READ | PROT_WRITE) : PROT_READ,
                   MAP_SHARED, file.descriptor(), static_cast<off_t>(base));
  if (p == MAP_FAILED) {
    error_ = LastErrorCode();
    return false;
  }
  base_ = p;
  mapped_ = lead + length;
  data_ = static_cast<char*>(p) + lead;
  length_ = length;
  error_ = 0;
  return true;
}

void MappedView::Unmap() {
  // Unmaps the whole aligned mapping, not just the caller's view.
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  length_ = 0;
}

bool MappedView::Flush() {
  if (base_ == nullptr) return true;
  // MS_SYNC waits until the mapped pages are written; an empty view counts as success.
  if (::msync(base_, mapped_, MS_SYNC) != 0) {
    error_ = LastErrorCode();
    return false;
  }
  return true;
}

bool MakeParentDirectories(std::string_view file_path) {
  const std::string native = fs::NativePath(file_path);
  // Example: a/b/c.txt gives a/b to create. A bare name, or a file directly under /, has nothing
  // to create and returns true.
  const std::size_t slash = native.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  return fs::MakeDirectories(native.substr(0, slash));
}

void LowerThreadPriority() {
  // On Linux, PRIO_PROCESS with a thread id changes that thread's nice value alone; the result of
  // setpriority is ignored.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 2);  // one step below, not idle
}

bool LimitFileSize(std::uint64_t bytes) {
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl;
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
  // Zero lifts the soft limit back to the hard limit; any other value sets the soft limit to that
  // many bytes.
  rl.rlim_cur = bytes == 0 ? rl.rlim_max : static_cast<rlim_t>(bytes);
  return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

}  // namespace platform
