/*
 * Formats and redraws a one-line progress report. FormatBytes and FormatProgress build the text
 * from the bytes done, the total and the elapsed time. ProgressLine keeps that state and draws
 * only when not quiet and the stream is a terminal. Set throttles the redraws, and the line is
 * ended by Finish or, if it is still on screen, by the destructor. SetTotal belongs before the
 * first Set, since every Draw reads total_ as it stands.
 */
#include "shared/cli/progress_line.h"

#include <utility>

#include "platform/terminal.h"

namespace kestra::cli {

namespace {

constexpr std::uint64_t kRedrawMs = 200;
// Below this the rate says nothing yet.
constexpr std::uint64_t kFirstRateMs = 500;

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Division stops at TB, so larger values keep growing there. For example, 1536 bytes becomes 1.5
  // after one division and prints "1.5 KB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatProgress(const std::string& label, std::uint64_t done, std::uint64_t total,
                           std::uint64_t elapsed_ms) {
  std::string line = label + "  " + FormatBytes(done) + " / " + FormatBytes(total);
  // done == 0 also keeps the rate, the divisor below, from being zero.
  if (elapsed_ms < kFirstRateMs || done == 0) return line;
  const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed_ms);
  line += "  " + FormatBytes(static_cast<std::uint64_t>(rate)) + "/s";
  if (done < total) {
    // Seconds left at the average rate so far: 1 MB left at 512 KB/s gives 2, which prints "0:02
    // left".
    const std::uint64_t left = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate);
    char text[48];
    // An hour or more switches to H:MM:SS; 3725 seconds gives 1, 62 % 60 = 2 and 5, printed
    // "1:02:05 left".
    if (left >= 3600) {
      std::snprintf(text, sizeof text, "  %llu:%02llu:%02llu left",
                    static_cast<unsigned long long>(left / 3600),
                    static_cast<unsigned long long>(left / 60 % 60),
                    static_cast<unsigned long long>(left % 60));
    } else {
      std::snprintf(text, sizeof text, "  %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
    }
    line += text;
  }
  return line;
}

// Whether to draw is fixed here for good unless Finish turns it off. start_ is the zero point for
// both the rate and the redraw throttle.
ProgressLine::ProgressLine(std::string label, std::FILE* stream, bool quiet)
    : label_(std::move(label)),
      stream_(stream),
      drawing_(!quiet && platform::terminal::IsTerminal(stream)),
      start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
  // Ends a line left mid-screen so later output does not overwrite it. Finish clears drawn_, so
  // nothing is added after Finish.
  if (drawn_) std::fputc('\n', stream_);
}

std::uint64_t ProgressLine::ElapsedMs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start_)
                                        .count());
}

void ProgressLine::Set(std::uint64_t done) {
  done_ = done;
  if (!drawing_) return;
  const std::uint64_t now = ElapsedMs();
  // The first Set draws at once. Later ones within kRedrawMs only record done_, which the next
  // draw or Finish shows.
  if (drawn_ && now - last_draw_ms_ < kRedrawMs) return;
  last_draw_ms_ = now;
  Draw();
}

void ProgressLine::Draw() {
  // Carriage return, the line, and clear what a longer earlier line left.
  std::fprintf(stream_, "\r%s\x1b[K", FormatProgress(label_, done_, total_, ElapsedMs()).c_str());
  std::fflush(stream_);
  drawn_ = true;
}

// Draws regardless of the throttle so the final counts show. It then turns drawing off, so later
// Set calls and the destructor print nothing.
void ProgressLine::Finish() {
  if (!drawing_) return;
  Draw();
  std::fputc('\n', stream_);
  std::fflush(stream_);
  drawn_ = false;
  drawing_ = false;
}

}  // namespace kestra::cli
