#include "platform/fs.h"

#include <windows.h>
// The header names two functions as the system's ANSI/wide macros do.
#undef MoveFile
#undef CopyFile

#include <cwchar>

#include "platform/charset.h"
#include "platform/win/wide.h"

namespace platform::fs {
namespace {

using win::WidePath;

// Windows keeps handle values within 32 bits (so that 32- and 64-bit
// processes can share them); the header's int holds one.
HANDLE ToHandle(int fd) { return LongToHandle(fd); }
int FromHandle(HANDLE h) { return HandleToLong(h); }

bool Attributes(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

bool IsReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Opens the path itself (a directory too), for its identity, times and flush.
HANDLE OpenForQuery(std::string_view path, DWORD access) {
  return CreateFileW(WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileIdentity> IdentityOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool after_separator = false;  // the last thing written was a separator
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (charset::IsGbkLeadByte(static_cast<unsigned char>(c)) && i + 1 < path.size()) {
      out.push_back(c);
      out.push_back(path[++i]);  // a trail byte, even "\\", is part of its character
      after_separator = false;
      continue;
    }
    const bool separator = c == '/' || c == '\\';
    // A doubled separator collapses, except the leading pair of a UNC name.
    if (separator && after_separator && out.size() != 1) continue;
    out.push_back(separator ? '\\' : c);
    after_separator = separator;
  }
  return out;
}

bool Exists(std::string_view path) {
  return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(std::string_view path) {
  const DWORD a = GetFileAttributesW(WidePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(std::string_view path) {
  const DWORD a = GetFileAttributesW(WidePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<FileIdentity> IdentityOf(std::string_view path) {
  HANDLE h = OpenForQuery(path, 0);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto identity = IdentityOfHandle(h);
  CloseHandle(h);
  return identity;
}

bool MakeDirectory(std::string_view path) {
  if (CreateDirectoryW(WidePath(path).c_str(), nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(path);
}

bool MakeNewDirectory(std::string_view path) { return CreateDirectoryW(WidePath(path).c_str(), nullptr) != 0; }

bool MakeDirectories(std::string_view path) {
  const std::string p = NativePath(path);
  if (p.empty()) return false;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && charset::IsGbkLeadByte(static_cast<unsigned char>(p[i - 1]))) {
      ++i;  // the trail byte is no separator
      if (i < p.size()) continue;
    }
    if (i == p.size() || p[i] == '\\') {
      const std::string part = p.substr(0, i);
      // "C:" and the "\\server\share" prefix are no folders to create.
      if (part.size() <= 2 || part.back() == ':') continue;
      if (!IsDirectory(part) && !CreateDirectoryW(WidePath(part).c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    }
  }
  return IsDirectory(p);
}

bool RemoveFile(std::string_view path) { return DeleteFileW(WidePath(path).c_str()) != 0; }

bool RemoveEmptyDirectory(std::string_view path) { return RemoveDirectoryW(WidePath(path).c_str()) != 0; }

bool RemoveTree(std::string_view path) {
  const std::string p = NativePath(path);
  const DWORD a = GetFileAttributesW(WidePath(p).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  if ((a & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(WidePath(p).c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  // A link (junction or symbolic link) is removed itself, never followed.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return RemoveFile(p);
  if (!IsReparsePoint(a)) {
    if (auto entries = ListDirectory(p)) {
      for (const auto& e : *entries) RemoveTree(p + "\\" + e.name);
    }
  }
  return RemoveEmptyDirectory(p);
}

bool MoveFile(std::string_view from, std::string_view to, bool replace) {
  return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) != 0;
}

bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists) {
  if (!IsRegularFile(from)) return false;
  return CopyFileW(WidePath(from).c_str(), WidePath(to).c_str(), fail_if_exists) != 0;
}

bool MakeHardLink(std::string_view existing, std::string_view path) {
  return CreateHardLinkW(WidePath(path).c_str(), WidePath(existing).c_str(), nullptr) != 0;
}

bool MakeLink(std::string_view target, std::string_view path) {
  // Never over an existing name (Windows refuses that; Wine does not).
  if (Exists(path) || IsLink(path)) {
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  const DWORD flags = (IsDirectory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
  return CreateSymbolicLinkW(WidePath(path).c_str(), win::Wide(NativePath(target)).c_str(), flags) != 0;
}

// The directory entry itself: a link's attributes as the folder lists them.
bool IsLink(std::string_view path) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(WidePath(path).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return IsReparsePoint(found.dwFileAttributes);
}

bool NoLinkBelow(std::string_view root, std::string_view relative) {
  std::string path = NativePath(root);
  const std::string rel = NativePath(relative);
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = start;
    while (end < rel.size() && rel[end] != '\\')
      end += charset::IsGbkLeadByte(static_cast<unsigned char>(rel[end])) && end + 1 < rel.size() ? 2 : 1;
    if (end > start) {
      path += "\\";
      path.append(rel, start, end - start);
      const DWORD a = GetFileAttributesW(WidePath(path).c_str());
      if (a == INVALID_FILE_ATTRIBUTES) return true;  // nothing further exists
      if (IsReparsePoint(a)) return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsReadOnly(std::string_view path) {
  const DWORD a = GetFileAttributesW(WidePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

bool SetReadOnly(std::string_view path, bool read_only) {
  const std::wstring w = WidePath(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD wanted = read_only ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~FILE_ATTRIBUTE_READONLY);
  return wanted == a || SetFileAttributesW(w.c_str(), wanted) != 0;
}

// Windows runs any file whose name ends in ".exe": nothing to set.
bool SetExecutable(std::string_view path) { return IsRegularFile(path); }

std::optional<std::vector<DirEntry>> ListDirectory(std::string_view path) {
  std::wstring pattern = WidePath(NativePath(std::string(path) + "\\"));
  if (pattern.empty() || pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
    return std::nullopt;
  }
  std::vector<DirEntry> entries;
  do {
    if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
    entries.push_back({win::Narrow(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return entries;
}

bool ReadWholeFile(std::string_view path, std::string& out, std::uint64_t max_bytes) {
  out.clear();
  File f;
  if (!f.Open(path, Access::Read, Disposition::OpenExisting)) return false;
  auto size = f.Size();
  if (!size || static_cast<std::uint64_t>(*size) > max_bytes) return false;
  out.resize(static_cast<std::size_t>(*size));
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

namespace {
// The folder GetDiskFreeSpaceEx is asked about: the path itself when it is a
// folder, the folder holding it when it is a file, with the trailing
// backslash the function wants. Nothing when the path does not exist: the
// space of a place that is not there is unknown, as on the other system.
std::optional<std::wstring> SpaceFolder(std::string_view path) {
  std::string p = NativePath(path);
  if (!IsDirectory(p)) {
    if (!Exists(p)) return std::nullopt;
    // The last separator that is no GBK trail byte.
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (charset::IsGbkLeadByte(static_cast<unsigned char>(p[i])) && i + 1 < p.size()) {
        ++i;
        continue;
      }
      if (p[i] == '\\') cut = i;
    }
    p = cut == std::string::npos ? std::string(".") : p.substr(0, cut + 1);
  }
  std::wstring w = WidePath(p);
  if (w.back() != L'\\') w.push_back(L'\\');
  return w;
}
}  // namespace

std::optional<std::uint64_t> FreeSpace(std::string_view path) {
  ULARGE_INTEGER available;
  const std::optional<std::wstring> folder = SpaceFolder(path);
  if (!folder || !GetDiskFreeSpaceExW(folder->c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

bool SameVolume(std::string_view a, std::string_view b) {
  const auto ia = IdentityOf(a), ib = IdentityOf(b);
  return ia && ib && ia->volume == ib->volume;
}

bool SyncFile(std::string_view path) {
  HANDLE h = OpenForQuery(path, GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok;
}

// A folder's entries are durable with the file system's own journal once the
// files in it are flushed; Windows offers no flush of a folder to plain
// programs, so this only checks that the folder is there.
bool SyncDirectory(std::string_view path) { return IsDirectory(path.empty() ? std::string_view(".") : path); }

// The new contents beside the file, flushed, then moved over it with the
// rename flushed too: a kill leaves the old file or the new one, never half.
bool WriteFileDurably(std::string_view path, std::string_view data, bool replace) {
  const std::string fresh = std::string(path) + std::string(kDurableFreshSuffix);
  RemoveFile(fresh);
  if (!WriteWholeFile(fresh, data) || !SyncFile(fresh) ||
      MoveFileExW(WidePath(fresh).c_str(), WidePath(path).c_str(),
                  MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)) == 0) {
    RemoveFile(fresh);
    return false;
  }
  return true;
}

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  std::string dir = n > 0 && n <= MAX_PATH + 1 ? win::Narrow(std::wstring_view(buffer, n)) : std::string(".");
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

std::string MakeTempDirectory(std::string_view prefix) {
  const std::string base = TempDirectory() + "\\" + std::string(prefix);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06lx",
                  static_cast<unsigned long>((counter.QuadPart ^ (GetCurrentProcessId() << 8) ^ attempt) & 0xFFFFFF));
    const std::string path = base + suffix;
    if (MakeNewDirectory(path)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

std::string CurrentDirectory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring w(n, L'\0');
  w.resize(GetCurrentDirectoryW(n, w.data()));
  return win::Narrow(w);
}

std::string LastErrorText() { return win::ErrorText(GetLastError()); }

// ---- File ----

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), open_error_(other.open_error_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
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
  DWORD desired = 0;
  if (access != Access::Write) desired |= GENERIC_READ;
  if (access != Access::Read) desired |= GENERIC_WRITE;
  DWORD share_mode = 0;
  if (share == Share::Read) share_mode = FILE_SHARE_READ;
  // Sharing reading and writing also lets others rename or delete the file,
  // as every open file allows on the other system.
  if (share == Share::ReadWrite) share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD how = OPEN_EXISTING;
  switch (disposition) {
    case Disposition::OpenExisting: how = OPEN_EXISTING; break;
    case Disposition::CreateAlways: how = CREATE_ALWAYS; break;
    case Disposition::OpenAlways: how = OPEN_ALWAYS; break;
    case Disposition::CreateNew: how = CREATE_NEW; break;
    case Disposition::TruncateExisting: how = TRUNCATE_EXISTING; break;
  }
  HANDLE h = CreateFileW(WidePath(path).c_str(), desired, share_mode, nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: open_error_ = OpenError::NotFound; break;
      case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: open_error_ = OpenError::Exists; break;
      case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: open_error_ = OpenError::SharingViolation; break;
      case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: open_error_ = OpenError::Denied; break;
      default: open_error_ = OpenError::Other; break;
    }
    return false;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    // Only files on a disk hold data of ours: a pipe or device in a file's
    // place is unreadable.
    CloseHandle(h);
    open_error_ = OpenError::Denied;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  fd_ = FromHandle(h);
  return true;
}

void File::Close() {
  if (fd_ != -1) CloseHandle(ToHandle(fd_));
  fd_ = -1;
}

std::int64_t File::Read(void* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD ask = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(ToHandle(fd_), buffer, ask, &n, nullptr)) return -1;
  return n;
}

std::int64_t File::Write(const void* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD ask = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!WriteFile(ToHandle(fd_), buffer, ask, &n, nullptr)) return -1;
  return n;
}

bool File::Seek(std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return offset >= 0 && SetFilePointerEx(ToHandle(fd_), to, nullptr, FILE_BEGIN) != 0;
}

std::optional<std::int64_t> File::Tell() const {
  LARGE_INTEGER zero{}, at;
  if (!SetFilePointerEx(ToHandle(fd_), zero, &at, FILE_CURRENT)) return std::nullopt;
  return at.QuadPart;
}

std::optional<std::int64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(ToHandle(fd_), &size)) return std::nullopt;
  return size.QuadPart;
}

std::optional<FileIdentity> File::Identity() const { return IdentityOfHandle(ToHandle(fd_)); }

bool File::SetLength(std::int64_t length) {
  if (length < 0) return false;
  const auto at = Tell();
  if (!at || !Seek(length) || !SetEndOfFile(ToHandle(fd_))) return false;
  return Seek(*at);
}

bool File::Flush() { return FlushFileBuffers(ToHandle(fd_)) != 0; }

}  // namespace platform::fs
