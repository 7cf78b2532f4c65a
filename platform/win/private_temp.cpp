#include "platform/private_temp.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fs.h"
#include "platform/win/wide.h"

namespace platform::private_temp {
namespace {

// The folder is ours alone: its owner and the system may do anything in it,
// nobody else anything, and nothing is inherited from above.
constexpr wchar_t kPrivateFolderAcl[] = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                               GENERIC_ALL;

void SetError(int* error, int code) {
  if (error) *error = code;
}

// The user this process runs as.
std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

bool IsTrusted(PSID sid, PSID owner) {
  if (EqualSid(sid, owner)) return true;
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerSid);
}

DirectoryCheck CheckSecurity(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return DirectoryCheck::WrongOwner;
  std::unique_ptr<void, decltype(&LocalFree)> hold(descriptor, &LocalFree);
  const std::vector<unsigned char> user = CurrentUserSid();
  if (owner == nullptr || user.empty() || !EqualSid(owner, const_cast<unsigned char*>(user.data())))
    return DirectoryCheck::WrongOwner;
  // No DACL at all lets everybody in.
  if (dacl == nullptr) return DirectoryCheck::OpenToOthers;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return DirectoryCheck::OpenToOthers;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWriteRights) != 0 && !IsTrusted(sid, owner)) return DirectoryCheck::OpenToOthers;
  }
  return DirectoryCheck::Private;
}

bool BadName(std::string_view name) {
  return name.empty() || name.find_first_of("/\\:") != std::string_view::npos || name == "." || name == "..";
}

}  // namespace

DirectoryCheck CheckDirectory(std::string_view path) {
  if (path.empty()) return DirectoryCheck::Missing;
  const std::wstring wide = win::WidePath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? DirectoryCheck::Missing
                                                                   : DirectoryCheck::NotDirectory;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return DirectoryCheck::NotDirectory;
  return CheckSecurity(wide);
}

std::optional<std::string> Directory(const char* tmpdir_env, std::string_view system_temp) {
  if (tmpdir_env && *tmpdir_env) {
    std::string dir(tmpdir_env);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    if (CheckDirectory(dir) == DirectoryCheck::Private) return dir;
  }
  std::string base(system_temp.empty() ? fs::TempDirectory() : std::string(system_temp));
  while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  // Named after the user's SID, as the other system names it after the uid.
  const std::vector<unsigned char> user = CurrentUserSid();
  wchar_t* sid_text = nullptr;
  std::string suffix = "user";
  if (!user.empty() && ConvertSidToStringSidW(const_cast<unsigned char*>(user.data()), &sid_text)) {
    suffix = win::Narrow(sid_text);
    LocalFree(sid_text);
  }
  const std::string dir = base + "\\kestra-" + suffix;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderAcl, SDDL_REVISION_1,
                                                            &attributes.lpSecurityDescriptor, nullptr))
    return std::nullopt;
  const BOOL made = CreateDirectoryW(win::WidePath(dir).c_str(), &attributes);
  const DWORD error = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (!made && error != ERROR_ALREADY_EXISTS) return std::nullopt;
  if (CheckDirectory(dir) != DirectoryCheck::Private) return std::nullopt;
  return dir;
}

std::optional<std::string> Directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return Directory(tmpdir, fs::TempDirectory());
}

bool WriteExecutable(std::string_view directory, std::string_view name, std::string_view data, int* error) {
  SetError(error, 0);
  if (BadName(name)) {
    SetError(error, ERROR_INVALID_NAME);
    return false;
  }
  if (CheckDirectory(directory) != DirectoryCheck::Private) {
    SetError(error, ERROR_ACCESS_DENIED);
    return false;
  }
  const std::wstring path = win::WidePath(std::string(directory) + "\\" + std::string(name));
  // No sharing: a program running from the file holds it open, so the open
  // fails with a sharing violation, as writing a running program must.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, static_cast<int>(GetLastError()));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            info.nNumberOfLinks == 1;
  if (!ok) SetError(error, ERROR_ACCESS_DENIED);
  if (ok && !SetEndOfFile(h)) {
    SetError(error, static_cast<int>(GetLastError()));
    ok = false;
  }
  for (std::size_t done = 0; ok && done < data.size();) {
    DWORD n = 0;
    const DWORD ask = data.size() - done > (1u << 20) ? (1u << 20) : static_cast<DWORD>(data.size() - done);
    if (!WriteFile(h, data.data() + done, ask, &n, nullptr) || n == 0) {
      SetError(error, static_cast<int>(GetLastError()));
      ok = false;
    }
    done += n;
  }
  CloseHandle(h);
  return ok;
}

bool HoldsExecutable(std::string_view directory, std::string_view name, std::string_view data) {
  if (BadName(name) || CheckDirectory(directory) != DirectoryCheck::Private) return false;
  const std::wstring path = win::WidePath(std::string(directory) + "\\" + std::string(name));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool same = GetFileInformationByHandle(h, &info) &&
              (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
              info.nNumberOfLinks == 1 &&
              ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) == data.size();
  std::vector<char> buffer(1u << 16);
  for (std::size_t done = 0; same && done < data.size();) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), data.size() - done));
    if (!ReadFile(h, buffer.data(), ask, &got, nullptr) || got == 0 ||
        data.compare(done, got, buffer.data(), got) != 0) {
      same = false;
      break;
    }
    done += got;
  }
  CloseHandle(h);
  return same;
}

}  // namespace platform::private_temp
