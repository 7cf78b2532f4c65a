/*
 * Shows dialogs in a terminal in one of two modes. In Screen mode the frontend remembers the shown
 * dialog, marks every change dirty, and redraws the whole screen through TtyScreen, no more often
 * than the throttle allows; message boxes are drawn underneath it. In Lines mode each change a
 * person would notice is printed once, using the last text and the last progress tenth kept per
 * control. A detached reader thread fills the shared State queue with input lines. WaitForEvents
 * turns a queued line into a click, ShowMessageBox takes lines as answers, and Wake ends a pending
 * wait.
 */
#include "updater/ui/tty_frontend.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/charset.h"
#include "platform/clock.h"
#include "platform/terminal.h"
#include "updater/ui/dialog.h"
#include "updater/ui/gui/notice_lines.h"
#include "updater/ui/main_dialog_ids.h"

namespace kestra::ui {
namespace {

using platform::charset::GbkToUtf8;

// Upper bound on the length of one input line, passed to ReadLine.
constexpr std::size_t kMaxInputLine = 1024;
// The reader thread drops lines that arrive while this many are already queued, but it still wakes
// the waiter.
constexpr std::size_t kMaxQueuedLines = 64;
// WaitForEvents redraws once this much time has passed, even when no change has marked the screen
// dirty.
constexpr std::uint64_t kRateRedrawMs = 1000;  // rate and time left move on their own

// Home, and erase to the end of the line / of the screen.
constexpr const char* kHome = "\x1b[H";
// Used only for the first frame. Later frames just go home and overwrite, and the two erase codes
// remove what a longer or taller earlier frame left behind.
constexpr const char* kClearScreen = "\x1b[2J\x1b[H";
constexpr const char* kEraseLine = "\x1b[K";
constexpr const char* kEraseBelow = "\x1b[J";

// Reinterprets a u8 literal's char8_t bytes as a std::string without changing them.
std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

struct Choice {
  Answer answer;
  char key;
  const char* label;
};

// The order of this table sets the order in the prompt and the key each answer accepts. Keys are
// lower case, and typed keys are folded to match.
constexpr Choice kChoices[] = {
    {Answer::OK, 'o', "(O)K"},      {Answer::Yes, 'y', "(Y)es"},
    {Answer::No, 'n', "(N)o"},      {Answer::Retry, 'r', "(R)etry"},
    {Answer::Cancel, 'c', "(C)ancel"},
};

// Names of the updater dialog's controls for plain lines; other controls are
// named by their id.
std::string NameOf(const Dialog& dialog, int control) {
  // The names apply only to template 102; in any other dialog, control 1002 prints as "[1002]".
  if (dialog.dialog_template().id == kMainDialogTemplate) {
    switch (control) {
      case kIdDownloadBar: return U8(u8"下载");
      case kIdInstallBar: return U8(u8"更新进度");
      case kIdPackageName: return U8(u8"更新包");
      case kIdTotalSize: return U8(u8"数据量");
      case kIdStatusLine: return U8(u8"状态");
      case kIdProgressLabel: return U8(u8"进度条");
      case kIdNotice: return U8(u8"公告");
      default: break;
    }
  }
  return "[" + std::to_string(control) + "]";
}

// Controls whose changes are noise as lines: bytes downloaded (the bar says
// it), links, logos and the cancel button's label (they never change; the
// terminal has its own way to cancel).
bool QuietInLines(const Dialog& dialog, int control) {
  // Always false for dialogs other than template 102.
  return dialog.dialog_template().id == kMainDialogTemplate &&
         (control == kIdDownloaded || control == kIdCancel || control == kIdPatchLink ||
          control == kIdManualLink || control == kIdHomeLink || control == kIdMakerLogo ||
          control == kIdGameLogo || control == kIdNewsLink || control == kIdForumLink);
}

// Splits on '\n', drops a trailing '\r', then drops trailing empty lines: "a\r\nb\n" gives
// {"a","b"} and "" gives {}. The <= lets the loop produce the segment after the last '\n'.
std::vector<std::string> SplitLines(const std::string& utf8) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= utf8.size()) {
    std::size_t end = utf8.find('\n', start);
    if (end == std::string::npos) end = utf8.size();
    std::string line = utf8.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Joins the labels of the buttons HasButton accepts, in table order; Yes and No give "(Y)es /
// (N)o".
std::string Prompt(Buttons buttons) {
  std::string prompt;
  for (const auto& c : kChoices) {
    if (!HasButton(buttons, c.answer)) continue;
    if (!prompt.empty()) prompt += " / ";
    prompt += c.label;
  }
  return prompt;
}

}  // namespace

// A columns value of 0 makes Draw ask the terminal for its width on every frame.
TtyFrontend::TtyFrontend(std::FILE* in, std::FILE* out, Mode mode, int columns)
    : in_(in), out_(out), mode_(mode), columns_(columns) {}

TtyFrontend::~TtyFrontend() = default;

void TtyFrontend::Line(const std::string& utf8) {
  std::fprintf(out_, "%s\n", utf8.c_str());
  std::fflush(out_);
}

void TtyFrontend::Draw(const Dialog& dialog, const std::vector<std::string>& below) {
  const int columns = columns_ > 0 ? columns_ : platform::terminal::Columns(out_);
  // After the first frame only the cursor goes home, so each frame overwrites the previous one in
  // place.
  std::string out = cleared_ ? kHome : kClearScreen;
  cleared_ = true;
  for (const std::string& line : screen_.Render(dialog, columns)) out += line + kEraseLine + "\n";
  for (const std::string& line : below)
    out += FitWidth(line, (columns > 0 ? columns : kTtyDefaultColumns) - 1) + kEraseLine + "\n";
  out += kEraseBelow;
  std::fputs(out.c_str(), out_);
  std::fflush(out_);
  // Drawing clears the dirty flag and stamps the time that WaitForEvents throttles against.
  dirty_ = false;
  last_draw_ms_ = platform::clock::SteadyMs();
}

Answer TtyFrontend::ShowMessageBox(Dialog* owner, std::string_view text, std::string_view caption,
                                   Buttons buttons, Icon icon) {
  std::vector<std::string> box;
  const std::string head = GbkToUtf8(caption);
  // The box is drawn under the dialog only in Screen mode, for the dialog currently shown, and
  // when the owner reports being on its UI thread; otherwise the caption and text go out as plain
  // lines.
  const bool on_screen = mode_ == Mode::Screen && owner != nullptr && owner == shown_ &&
                         owner->IsUiThread();
  if (on_screen) {
    box.push_back("");
    box.push_back(U8(u8" ┌─ ") + head + (icon == Icon::None ? "" : " (" + std::string(IconName(icon)) + ")"));
    for (const std::string& line : SplitLines(GbkToUtf8(text))) box.push_back(U8(u8" │ ") + line);
    box.push_back(U8(u8" └─ ") + Prompt(buttons));
  } else {
    Line("== " + head + (icon == Icon::None ? "" : " (" + std::string(IconName(icon)) + ")") + " ==");
    for (const std::string& line : SplitLines(GbkToUtf8(text))) Line(line);
  }
  // Loops until a line matches an offered button; any other line just prompts again.
  for (;;) {
    if (on_screen) {
      // Each prompt takes a fresh rate sample and redraws the dialog with the box below it.
      screen_.Observe(*owner, platform::clock::SteadyMs());
      Draw(*owner, box);
      std::fputs("    > ", out_);
    } else {
      std::fprintf(out_, "%s? ", Prompt(buttons).c_str());
    }
    std::fflush(out_);
    std::optional<std::string> line = NextLine();
    // Typed on a keyboard the answer is on the screen already; read from a
    // file it is not, and the line would run on into the next one.
    if (line && !on_screen && !platform::terminal::IsTerminal(in_)) Line(*line);
    // End of input answers with DefaultAnswer. Setting dirty makes the next wait redraw over the
    // prompt.
    if (!line) {
      std::fprintf(out_, "\n");
      std::fflush(out_);
      dirty_ = true;
      return DefaultAnswer(buttons);
    }
    // Only the first character counts, so "yes" and "Yes" both answer Yes. An empty line becomes
    // '\n', which only a box with just OK accepts; for Yes/No it prompts again.
    char key = line->empty() ? '\n' : (*line)[0];
    if (key >= 'A' && key <= 'Z') key = static_cast<char>(key - 'A' + 'a');
    dirty_ = true;
    if (key == '\n' && buttons == Buttons::OK) return Answer::OK;
    for (const auto& c : kChoices) {
      if (c.key == key && HasButton(buttons, c.answer)) return c.answer;
    }
  }
}

// The thread captures a copy of the shared_ptr and the FILE*, never this, so it can outlive the
// frontend. A null input counts as already ended.
void TtyFrontend::StartReader() {
  State& st = *state_;
  if (st.reader_started) return;
  st.reader_started = true;
  if (in_ == nullptr) {
    st.input_ended = true;
    return;
  }
  std::thread([state = state_, in = in_] {
    for (;;) {
      std::optional<std::string> got = platform::terminal::ReadLine(in, kMaxInputLine);
      std::lock_guard<std::mutex> lock(state->mutex);
      // End of input (ReadLine gives nullopt) wakes every waiter, so NextLine can return nullopt.
      if (!got) {
        state->input_ended = true;
        state->cv.notify_all();
        return;
      }
      std::string line = std::move(*got);
      if (state->lines.size() < kMaxQueuedLines) state->lines.push_back(std::move(line));
      state->woken = true;
      state->cv.notify_all();
    }
  }).detach();
}

// Locks before StartReader, which expects the lock to be held. A queued line is still returned
// after input has ended.
std::optional<std::string> TtyFrontend::NextLine() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  StartReader();
  state_->cv.wait(lock, [&] { return !state_->lines.empty() || state_->input_ended; });
  if (state_->lines.empty()) return std::nullopt;
  std::string line = std::move(state_->lines.front());
  state_->lines.pop_front();
  return line;
}

// Example: dirty, 100 ms after the last draw, with a 500 ms timeout, there is no draw and the wait
// shrinks to 150 ms, so the change shows at 250 ms. Not dirty, the screen is still redrawn every
// 1000 ms.
void TtyFrontend::WaitForEvents(Dialog& dialog, int timeout_ms) {
  if (mode_ == Mode::Screen && shown_ == &dialog) {
    const std::uint64_t now = platform::clock::SteadyMs();
    screen_.Observe(dialog, now);
    // last_draw_ms_ starts at 0, so the first call sees a huge gap and draws.
    const std::uint64_t since = now - last_draw_ms_;
    if ((dirty_ && since >= kTtyRedrawIntervalMs) || since >= kRateRedrawMs) {
      Draw(dialog, {});
    } else if (dirty_ && timeout_ms > 0) {
      // Come back when the change may be drawn.
      timeout_ms = std::min<int>(timeout_ms, static_cast<int>(kTtyRedrawIntervalMs - since));
    }
  }
  int press = -1;
  {
    State& st = *state_;
    std::unique_lock<std::mutex> lock(st.mutex);
    StartReader();
    // Waits only for a positive timeout with nothing pending. A Wake or a reader line that arrived
    // earlier returns at once through woken.
    if (timeout_ms > 0 && !st.woken && st.lines.empty()) {
      st.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [&] { return st.woken || !st.lines.empty(); });
    }
    st.woken = false;
    // A line that names a control presses it; other lines are dropped so
    // that they cannot answer a later box by surprise.
    if (!st.lines.empty()) {
      std::string line = std::move(st.lines.front());
      st.lines.pop_front();
      // ControlForKey gives -1 for a line that names no control, and the line is then dropped.
      press = ControlForKey(dialog, line);
      dirty_ = true;  // the typed line has to be drawn over
    }
  }
  // Click runs after the lock is released, since Wake and NextLine take the same non-recursive
  // mutex.
  if (press >= 0) dialog.Click(press);
}

// Setting woken under the lock means a waiter that starts after the notify still returns at once.
void TtyFrontend::Wake() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->woken = true;
  state_->cv.notify_all();
}

// Screen mode remembers the dialog and forces a draw on the next wait. Lines mode only prints the
// cancel hint, and only for the main dialog.
void TtyFrontend::DialogShown(Dialog& dialog) {
  if (mode_ == Mode::Screen) {
    shown_ = &dialog;
    dirty_ = true;
    return;
  }
  if (dialog.dialog_template().id == kMainDialogTemplate) Line(U8(u8"（输入 c 并回车可取消更新）"));
}

void TtyFrontend::TitleChanged(Dialog&, std::string_view title) {
  dirty_ = true;
  if (mode_ == Mode::Lines) Line("=== " + GbkToUtf8(title) + " ===");
}

// Prints nothing for empty text, quiet controls, a first text equal to the template's, or a repeat
// of the last printed text. dirty is set in both modes.
void TtyFrontend::TextChanged(Dialog& dialog, int control, std::string_view text) {
  dirty_ = true;
  if (mode_ != Mode::Lines || text.empty() || QuietInLines(dialog, control)) return;
  const ControlState* state = dialog.Control(control);
  // A control set to the text its template gave it says nothing new.
  if (last_text_.count(control) == 0 && state != nullptr && state->spec.text == text) return;
  std::string utf8 = GbkToUtf8(text);
  std::string& last = last_text_[control];
  if (last == utf8) return;
  last = utf8;
  // A notice prints as a heading followed by its display lines, indented.
  if (state != nullptr && state->spec.kind == ControlKind::NoticeEdit) {
    Line(NameOf(dialog, control) + ":");
    for (const std::string& line : gui::NoticeDisplayLines(text)) Line("  " + line);
    return;
  }
  Line(NameOf(dialog, control) + ": " + utf8);
}

// Example: 0 is stored silently; 5 stays in tenth 0; 37 prints "37%"; 39 prints nothing; 100
// prints. If a new package drops from 100 to 5, "5%" is printed because the tenth changed.
void TtyFrontend::ProgressChanged(Dialog& dialog, int control, int value) {
  dirty_ = true;
  if (mode_ != Mode::Lines) return;
  // One line per tenth reached, so a log shows the run without every step;
  // a bar that starts at 0 says nothing yet.
  const int shown = std::clamp(value, 0, 100);
  const int decile = shown / 10;
  auto it = last_decile_.find(control);
  if (it == last_decile_.end()) {
    last_decile_[control] = decile;
    if (shown == 0) return;
  } else if (it->second == decile) {
    return;
  } else {
    it->second = decile;
  }
  Line(NameOf(dialog, control) + " " + std::to_string(shown) + "%");
}

void TtyFrontend::UrlOpened(std::string_view url) {
  if (mode_ == Mode::Lines) Line(U8(u8"打开 ") + GbkToUtf8(url));
}

// Draws one last frame so the final state stays on screen, then forgets the dialog so later waits
// and boxes stop drawing it.
void TtyFrontend::DialogEnded(Dialog& dialog, int) {
  if (mode_ == Mode::Screen && shown_ == &dialog) {
    screen_.Observe(dialog, platform::clock::SteadyMs());
    Draw(dialog, {});
    shown_ = nullptr;
  }
}

// Screen mode only when stdout is a terminal, with columns left at 0 so the width is queried.
std::unique_ptr<Frontend> MakeTtyFrontend() {
  const bool terminal = platform::terminal::IsTerminal(stdout);
  return std::make_unique<TtyFrontend>(stdin, stdout,
                                       terminal ? TtyFrontend::Mode::Screen : TtyFrontend::Mode::Lines);
}

}  // namespace kestra::ui
