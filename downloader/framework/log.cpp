/*
 * Links the process to a logging library loaded at run time and routes every log line through it.
 * A single LogLink, created on first use and never deleted, is shared by the free functions. Its
 * mutex serialises loading, writing and closing. Loading is tried once: by Open, or by the first
 * Write with default settings. A failed load leaves logging silent. Before a line reaches the
 * logger, a repeat limiter may drop it, and the module name is prefixed to the format.
 */
#include "downloader/framework/log.h"

#include <cstdio>
#include <optional>

#include "downloader/framework/repeat_limiter.h"
#include "downloader/p2plog/p2plog_api.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/fs.h"

namespace zelt::log {

struct LogLink::Impl {
  bool tried = false;  // creation happens once, successful or not
  std::string library_path;
  platform::dynlib::Library library;
  p2plog::IP2PLog* logger = nullptr;
  p2plog::ReleaseFunction release = nullptr;
  RepeatLimiter repeats;
};

namespace {

LogLink& ProcessLink() {
  static LogLink* link = new LogLink();  // used up to the last line at exit
  return *link;
}

// Builds "[module] " + format with every "%" of the module doubled.
std::string Prefixed(const char* module, const char* format) {
  std::string out = "[";
  for (const char* p = module; *p != '\0'; ++p) {
    if (*p == '%') out += '%';
    out += *p;
  }
  out += "] ";
  out += format;
  return out;
}

}  // namespace

LogLink::LogLink(std::string library_path) : impl_(std::make_unique<Impl>()) {
  impl_->library_path = std::move(library_path);
}

LogLink::~LogLink() { Close(); }

void LogLink::set_library_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  impl_->library_path = path;
}

// The caller holds the mutex. An explicit path is used only if that file exists; otherwise the
// library is searched for by component name.
void LogLink::CreateLocked(const std::string& file_name, int max_old_logs) {
  Impl& s = *impl_;
  if (s.tried) return;
  s.tried = true;
  std::optional<std::string> path;
  if (!s.library_path.empty()) {
    if (platform::fs::Exists(s.library_path)) path = s.library_path;
  } else {
    path = platform::dynlib::Find(p2plog::kComponentName);
  }
  if (!path) return;
  std::optional<platform::dynlib::FileVersion> version = platform::dynlib::ReadFileVersion(*path);
  if (!version) return;
  // On a version mismatch, a note built from kExpiredFormat is written beside the library and no
  // logger is made.
  if ((*version)[0] != p2plog::kVersionMajor || (*version)[1] != p2plog::kVersionMinor) {
    char note[256];
    std::snprintf(note, sizeof note, kExpiredFormat, 1, 0, "x", "x");
    platform::fs::WriteWholeFile(*path + ".txt", note);
    return;
  }
  if (!s.library.Load(*path)) return;
  auto create = reinterpret_cast<p2plog::CreateFunction>(s.library.Symbol("Create"));
  auto release = reinterpret_cast<p2plog::ReleaseFunction>(s.library.Symbol("Release"));
  // Both entry points are required; without them the library is unloaded so that nothing stays
  // loaded with no logger.
  if (create == nullptr || release == nullptr) {
    s.library.Unload();
    return;
  }
  s.logger = create(file_name.c_str(), 0, max_old_logs);
  if (s.logger == nullptr) {
    s.library.Unload();
    return;
  }
  s.release = release;
}

void LogLink::Open(const std::string& file_name, int max_old_logs) {
  std::lock_guard<std::mutex> lock(mutex_);
  CreateLocked(file_name, max_old_logs);
}

void LogLink::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_->logger != nullptr) impl_->logger->SetLevel(level);
}

void LogLink::WriteV(int level, const char* module, const char* format, std::va_list args) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A Write before Open uses an empty file name and sets tried, so a later Open does nothing.
  if (!impl_->tried) CreateLocked("", kDefaultMaxOldLog);
  if (impl_->logger == nullptr || format == nullptr) return;
  std::uint32_t left_out = 0;
  if (!impl_->repeats.Allow(format, platform::clock::SteadyMs(), left_out)) return;
  // Lines the limiter dropped earlier are reported before the one now allowed.
  if (left_out != 0) LogLeftOut(level, format, left_out);
  if (module != nullptr && *module != '\0') {
    std::string full = Prefixed(module, format);
    impl_->logger->Log(level, full.c_str(), args);
  } else {
    impl_->logger->Log(level, format, args);
  }
}

void LogLink::LogLeftOut(int level, const char* format, std::uint32_t count) {
  // The format goes out as an argument: its "%" are not read here.
  std::string note = "(%u lines like \"%.120s\" left out)";
  // Called with the mutex held and the logger known to be non-null.
  CallLogger(level, note.c_str(), count, format);
}

void LogLink::CallLogger(int level, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  impl_->logger->Log(level, format, args);
  va_end(args);
}

void LogLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // tried stays set, so after Close no logger is made again and each Write returns early.
  if (impl_->logger != nullptr && impl_->release != nullptr) impl_->release(impl_->logger);
  impl_->logger = nullptr;
  impl_->release = nullptr;
  impl_->library.Unload();
}

bool LogLink::Active() {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->logger != nullptr;
}

void Open(const std::string& file_name, int max_old_logs) { ProcessLink().Open(file_name, max_old_logs); }
void SetLevel(int level) { ProcessLink().SetLevel(level); }
void Close() { ProcessLink().Close(); }
bool Active() { return ProcessLink().Active(); }
void UseLibraryPath(const std::string& path) { ProcessLink().set_library_path(path); }

void Write(int level, const char* module, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  ProcessLink().WriteV(level, module, format, args);
  va_end(args);
}

}  // namespace zelt::log
