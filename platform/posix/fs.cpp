/*
 * Turns portable paths into POSIX ones through NativePath and builds file, folder, link,
 * permission and space queries on them. WriteFileDurably chains a write to a side file, an fsync,
 * a rename and a folder fsync. File wraps a descriptor and emulates share modes with open file
 * description locks on four bytes far past any real data. Open takes and checks these locks, and
 * they are released when the descriptor closes.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::fs {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Native(std::string_view path) { return NativePath(path); }

// The sharing rules live in lock bytes far beyond any real file length. Each
// opener holds a read lock on the "does" byte of every access it has and on
// the "denies" byte of every access it refuses to others; after taking them it
// checks that no other opener holds the opposite byte. Read locks never
// conflict with each other, so two openers that both deny writing coexist, as
// they should. Locking before checking means two racing openers may both fail,
// never both succeed.
constexpr off_t kLockBase = static_cast<off_t>(1) << 62;
// The four bytes start at 2^62, which needs a 64-bit off_t.
constexpr off_t kReadDoes = kLockBase;
constexpr off_t kReadDenied = kLockBase + 1;
constexpr off_t kWriteDoes = kLockBase + 2;
constexpr off_t kWriteDenied = kLockBase + 3;

// Takes a read lock on one byte for this open file description. F_OFD_SETLK fails at once instead
// of waiting, and a read lock needs a descriptor opened for reading, which Open always provides.
bool TakeReadLock(int fd, off_t start) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open file description holds a lock on the byte.
bool HeldByOthers(int fd, off_t start) {
  // Asking about a write lock makes another description's read lock show up as a conflict, while
  // this description's own locks never do. A failing query counts as not held.
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

// Both kinds of slash become '/' and runs of them collapse to one: a\b//c gives a/b/c, and //x
// gives /x.
std::string NativePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    char n = IsSeparator(c) ? '/' : c;
    if (n == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(n);
  }
  return out;
}

bool Exists(std::string_view path) {
  struct stat st;
  return ::stat(Native(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(std::string_view path) {
  struct stat st;
  return ::stat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
  struct stat st;
  if (::stat(Native(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileIdentity> IdentityOf(std::string_view path) {
  struct stat st;
  if (::stat(Native(path).c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// An existing folder counts as success; an existing file of that name does not.
bool MakeDirectory(std::string_view path) {
  std::string p = Native(path);
  if (::mkdir(p.c_str(), 0755) == 0) return true;
  return errno == EEXIST && IsDirectory(p);
}

bool MakeLink(std::string_view target, std::string_view path) {
  // The target text is stored in the link as given after normalizing; symlink does not require it
  // to exist.
  return ::symlink(Native(target).c_str(), Native(path).c_str()) == 0;
}

bool MakeHardLink(std::string_view existing, std::string_view path) {
  return ::linkat(AT_FDCWD, Native(existing).c_str(), AT_FDCWD, Native(path).c_str(), 0) == 0;
}

bool IsLink(std::string_view path) {
  struct stat st;
  return ::lstat(Native(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Walks relative one part at a time under root and returns false at the first symbolic link. root
// itself is not checked, and empty parts from repeated separators are skipped. A part that lstat
// cannot examine ends the walk with true.
bool NoLinkBelow(std::string_view root, std::string_view relative) {
  std::string path = Native(root);
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) {
      path += "/";
      path.append(relative.substr(start, end - start));
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return true;  // nothing further exists
      if (S_ISLNK(st.st_mode)) return false;
    }
    start = end + 1;
  }
  return true;
}

// Unlike MakeDirectory, this fails when the folder already exists.
bool MakeNewDirectory(std::string_view path) { return ::mkdir(Native(path).c_str(), 0755) == 0; }

bool MakeDirectories(std::string_view path) {
  std::string p = Native(path);
  if (p.empty()) return false;
  // Creates each prefix that ends at a separator or at the end, and starting at 1 skips the empty
  // prefix of an absolute path. Example: /a/b tries /a, then /a/b. An EEXIST from a race is
  // tolerated, and the final check confirms a folder.
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (!IsDirectory(part) && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    }
  }
  return IsDirectory(p);
}

bool RemoveFile(std::string_view path) { return ::unlink(Native(path).c_str()) == 0; }

bool RemoveEmptyDirectory(std::string_view path) { return ::rmdir(Native(path).c_str()) == 0; }

bool RemoveTree(std::string_view path) {
  std::string p = Native(path);
  struct stat st;
  // lstat is used so that a link to a folder is removed as a link and its target is untouched; a
  // missing path counts as removed.
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0;
  if (auto entries = ListDirectory(p)) {
    // Failures among children are not returned, but a child left behind makes the final rmdir
    // fail.
    for (const auto& e : *entries) RemoveTree(p + "/" + e.name);
  }
  return ::rmdir(p.c_str()) == 0;
}

bool MoveFile(std::string_view from, std::string_view to, bool replace) {
  std::string f = Native(from), t = Native(to);
  if (!replace) {
    // Checked before the rename: good enough for one installation's files,
    // which no second writer touches at the same moment.
    struct stat st;
    // lstat is used so that even a dangling link at the target blocks the move.
    if (::lstat(t.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
  }
  // rename replaces an existing target in one step and fails across file systems.
  return ::rename(f.c_str(), t.c_str()) == 0;
}

bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists) {
  std::string f = Native(from), t = Native(to);
  // O_NONBLOCK: a FIFO in the source's place must not block the open.
  int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
  // The copy gets the source's permission bits, less the process umask. With O_EXCL, an existing
  // target fails the open and is left as it was.
  int out = ::open(t.c_str(), flags, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    // Reads until end of file, retrying interrupted reads; the inner loop writes each chunk fully
    // across partial writes.
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // A failing close can report a delayed write error, so it counts. On any failure the partial
  // target is removed, including a file that this call truncated.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(t.c_str());
  return ok;
}

bool IsReadOnly(std::string_view path) {
  struct stat st;
  if (::stat(Native(path).c_str(), &st) != 0) return false;
  // Read-only means no write bit for owner, group or others; a path that stat cannot reach is
  // reported as writable.
  return (st.st_mode & 0222) == 0;
}

bool SetReadOnly(std::string_view path, bool read_only) {
  std::string p = Native(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // Clearing removes every write bit, while making writable adds only the owner's: 0664 becomes
  // 0444, then 0644.
  mode = read_only ? (mode & ~0222) : (mode | 0200);
  return ::chmod(p.c_str(), mode) == 0;
}

bool SetExecutable(std::string_view path) {
  std::string p = Native(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  // Adds only the owner's execute bit.
  return ::chmod(p.c_str(), (st.st_mode & 07777) | 0100) == 0;
}

std::optional<std::vector<DirEntry>> ListDirectory(std::string_view path) {
  std::string p = Native(path);
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<DirEntry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    if (e->d_type == DT_DIR) {
      entry.is_directory = true;
    } else if (e->d_type == DT_UNKNOWN) {
      entry.is_directory = IsDirectory(p + "/" + entry.name);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

bool ReadWholeFile(std::string_view path, std::string& out, std::uint64_t max_bytes) {
  out.clear();
  File f;
  if (!f.Open(path, Access::Read, Disposition::OpenExisting)) return false;
  auto size = f.Size();
  // A file larger than max_bytes is refused without reading, and an empty file succeeds with out
  // empty.
  if (!size || static_cast<std::uint64_t>(*size) > max_bytes) return false;
  out.resize(static_cast<std::size_t>(*size));
  // A failed read leaves out empty.
  if (!out.empty() && !f.ReadExact(out.data(), out.size())) {
    out.clear();
    return false;
  }
  return true;
}

bool WriteWholeFile(std::string_view path, std::string_view data) {
  File f;
  if (!f.Open(path, Access::Write, Disposition::CreateAlways)) return false;
  return f.WriteAll(data);
}

std::optional<std::uint64_t> FreeSpace(std::string_view path) {
  struct statvfs sv;
  if (::statvfs(Native(path).c_str(), &sv) != 0) return std::nullopt;
  // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

bool SameVolume(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  if (::stat(Native(a).c_str(), &sa) != 0 || ::stat(Native(b).c_str(), &sb) != 0) return false;
  // Equal device numbers mean the same mounted file system; if either path is missing, the result
  // is false.
  return sa.st_dev == sb.st_dev;
}

namespace {
bool SyncPath(std::string_view path, int flags) {
  // O_NOFOLLOW makes the open fail when the last part is a symbolic link, so a link is never
  // synced in place of a file.
  int fd = ::open(Native(path).c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// O_NONBLOCK keeps a FIFO at the path from blocking the open.
bool SyncFile(std::string_view path) { return SyncPath(path, O_RDONLY | O_NONBLOCK); }

bool SyncDirectory(std::string_view path) {
  return SyncPath(path.empty() ? std::string_view(".") : path, O_RDONLY | O_DIRECTORY);
}

bool WriteFileDurably(std::string_view path, std::string_view data, bool replace) {
  const std::string target = NativePath(path);
  const std::size_t slash = target.find_last_of('/');
  // The folder to sync: a/b gives a, /b gives /, and a bare name gives the current folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string fresh = target + std::string(kDurableFreshSuffix);
  // A side file left by an interrupted earlier call is removed first, and again on any failure.
  RemoveFile(fresh);
  // The data is synced before the rename so that the name never points at unwritten data. With
  // replace false, an existing target fails the move.
  if (!WriteWholeFile(fresh, data) || !SyncFile(fresh) || !MoveFile(fresh, target, replace)) {
    RemoveFile(fresh);
    return false;
  }
  // The folder sync makes the rename itself persist. A failure here is reported even though the
  // target already holds the new data.
  return SyncDirectory(folder);
}

std::string TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t != nullptr && *t != '\0') ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string MakeTempDirectory(std::string_view prefix) {
  std::string tmpl = TempDirectory() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X characters in place; an empty result means failure.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::string CurrentDirectory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

// Reads errno, so it must be called before anything else can change it.
std::string LastErrorText() { return std::strerror(errno); }

// ---- File ----

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), open_error_(other.open_error_) {
  // The source gives up its descriptor so that its destructor does not close it.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed before taking the other's; self-assignment is skipped.
    Close();
    fd_ = other.fd_;
    open_error_ = other.open_error_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::Open(std::string_view path, Access access, Disposition disposition, Share share) {
  Close();
  open_error_ = OpenError::None;
  std::string p = Native(path);
  // reads holds for any access other than Write, and writes for any access other than Read.
  bool reads = access != Access::Write;
  bool writes = access != Access::Read;

  // Always open with read access too, so that the presence locks (read locks)
  // can be taken whatever the caller asked for.
  // O_NONBLOCK: opening a FIFO (or a device) must never wait for a peer;
  // such files are refused below and the flag is cleared for regular ones.
  int flags = O_CLOEXEC | O_NONBLOCK | (writes ? O_RDWR : O_RDONLY);
  // CreateAlways and OpenAlways both create a missing file and differ only in the truncation after
  // locking; TruncateExisting needs the file to exist.
  switch (disposition) {
    case Disposition::OpenExisting: break;
    case Disposition::CreateAlways: flags |= O_CREAT; break;
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::TruncateExisting: break;
  }
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) {
    // Maps the open failure onto OpenError and leaves errno as open set it.
    switch (errno) {
      case ENOENT: open_error_ = OpenError::NotFound; break;
      case EEXIST: open_error_ = OpenError::Exists; break;
      case EACCES: case EPERM: case EROFS: open_error_ = OpenError::Denied; break;
      default: open_error_ = OpenError::Other; break;
    }
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only regular files hold data of ours: a directory, FIFO, socket or
    // device in a file's place is unreadable.
    const bool directory = S_ISDIR(st.st_mode);
    ::close(fd);
    open_error_ = OpenError::Denied;
    errno = directory ? EISDIR : EACCES;
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // Share::None denies both, Share::ReadWrite denies nothing, and any other share denies writing.
  bool deny_read = share == Share::None;
  bool deny_write = share != Share::ReadWrite;
  // Example: A opens for Read with Share::Read, locking the read-does and write-denied bytes. B
  // then asks for Write, locks write-does, finds A's write-denied lock and fails with
  // SharingViolation. Had B asked for Read with Share::Read, no opposite byte would be held and
  // both would stay open.
  bool locked = (!reads || TakeReadLock(fd, kReadDoes)) &&
                (!writes || TakeReadLock(fd, kWriteDoes)) &&
                (!deny_read || TakeReadLock(fd, kReadDenied)) &&
                (!deny_write || TakeReadLock(fd, kWriteDenied));
  bool conflict = !locked || (reads && HeldByOthers(fd, kReadDenied)) ||
                  (writes && HeldByOthers(fd, kWriteDenied)) ||
                  (deny_read && HeldByOthers(fd, kReadDoes)) ||
                  (deny_write && HeldByOthers(fd, kWriteDoes));
  // Closing the descriptor drops every lock taken above, so a refused open holds nothing.
  if (conflict) {
    ::close(fd);
    open_error_ = OpenError::SharingViolation;
    errno = EBUSY;
    return false;
  }

  // Truncating only after the share check means a refused open never empties a file that another
  // opener has open.
  if (disposition == Disposition::CreateAlways || disposition == Disposition::TruncateExisting) {
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      open_error_ = OpenError::Other;
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::int64_t File::Read(void* buffer, std::size_t size) {
  for (;;) {
    // Returns the byte count, 0 at end of file, or -1. Only interrupted calls are retried, so a
    // short count reaches the caller.
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::int64_t File::Write(const void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool File::Seek(std::int64_t offset) {
  // Negative offsets are refused, and success requires lseek to land exactly on offset.
  return offset >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == offset;
}

std::optional<std::int64_t> File::Tell() const {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return pos;
}

std::optional<std::int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return st.st_size;
}

std::optional<FileIdentity> File::Identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool File::SetLength(std::int64_t length) {
  return length >= 0 && ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

// fsync, unlike BlockFile's fdatasync, also writes metadata such as timestamps.
bool File::Flush() { return ::fsync(fd_) == 0; }

}  // namespace platform::fs
