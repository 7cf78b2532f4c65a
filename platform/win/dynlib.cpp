/*
 * Locates, inspects and loads DLLs named by component. Find returns the first existing regular
 * file named by FileNameOf in the executable's folder, the current folder or the system folder, in
 * that order. ReadFileVersion reads a file's fixed version block. Library holds at most one
 * module: Load frees any previous one, Unload releases it, and Symbol looks up names in it.
 */
#include "platform/dynlib.h"

#include <windows.h>

#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win/wide.h"

namespace platform::dynlib {
namespace {

// The folder part of a native path, without its last separator: "C:\app\tool.exe" gives "C:\app",
// and a bare name gives ".".
std::string Directory(const std::string& path) {
  const std::size_t cut = fs::NativePath(path).find_last_of('\\');
  return cut == std::string::npos ? std::string(".") : fs::NativePath(path).substr(0, cut);
}

}  // namespace

std::string FileNameOf(std::string_view component) { return std::string(component) + ".dll"; }

std::optional<std::string> Find(std::string_view component) {
  const std::string file = FileNameOf(component);
  std::vector<std::string> dirs;
  const std::string exe = process::CurrentExecutablePath();
  // An unknown executable path leaves that folder out of the search.
  if (!exe.empty()) dirs.push_back(Directory(exe));
  dirs.push_back(fs::CurrentDirectory());
  wchar_t system[MAX_PATH];
  // A result of MAX_PATH or more is the size the folder would need, not a copied path, so that
  // folder is skipped.
  if (const UINT n = GetSystemDirectoryW(system, MAX_PATH); n > 0 && n < MAX_PATH)
    dirs.push_back(win::Narrow(std::wstring_view(system, n)));
  for (const std::string& dir : dirs) {
    const std::string path = dir + "\\" + file;
    if (fs::IsRegularFile(path)) return path;
  }
  return std::nullopt;
}

std::optional<FileVersion> ReadFileVersion(std::string_view path) {
  const std::wstring wide = win::WidePath(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  // Zero means the file has no version resource or cannot be read.
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
    return std::nullopt;
  // Each DWORD holds two 16-bit parts, high word first: 0x00020005 in dwFileVersionMS yields major
  // 2, minor 5.
  return FileVersion{static_cast<int>(HIWORD(info->dwFileVersionMS)), static_cast<int>(LOWORD(info->dwFileVersionMS)),
                     static_cast<int>(HIWORD(info->dwFileVersionLS)), static_cast<int>(LOWORD(info->dwFileVersionLS))};
}

Library::~Library() { Unload(); }

bool Library::Load(const std::string& path) {
  Unload();
  // Dependencies are looked for beside the library, not in the current folder.
  HMODULE module = LoadLibraryExW(win::WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error_ = win::ErrorText(GetLastError());
    return false;
  }
  handle_ = module;
  error_.clear();
  return true;
}

void Library::Unload() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform::dynlib
