// A progress line for long work (building a package or a task): redrawn in
// place on a terminal with the bytes done, the total, the rate and the time
// left; nothing at all when the stream is a pipe or a file, or when the
// engineer asked for quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestra::cli {

// "0 B", "512 B", "1.5 KB", "2.0 MB", "3.1 GB" (1024 to the step).
std::string FormatBytes(std::uint64_t bytes);

// The line without its carriage return: "LABEL  DONE / TOTAL  RATE/s  M:SS left".
// The rate and time left are left out until some time has passed and some
// bytes are done.
std::string FormatProgress(const std::string& label, std::uint64_t done, std::uint64_t total,
                           std::uint64_t elapsed_ms);

class ProgressLine {
 public:
  ProgressLine(std::string label, std::FILE* stream, bool quiet);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool drawing() const { return drawing_; }
  void SetTotal(std::uint64_t total) { total_ = total; }
  void Add(std::uint64_t bytes) { Set(done_ + bytes); }
  // Redraws at most a few times a second.
  void Set(std::uint64_t done);
  // The last state drawn and the line ended, so later output starts on its own line.
  void Finish();

 private:
  void Draw();
  std::uint64_t ElapsedMs() const;

  std::string label_;
  std::FILE* stream_;
  bool drawing_;
  bool drawn_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t last_draw_ms_ = 0;
};

}  // namespace kestra::cli
