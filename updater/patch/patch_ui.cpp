/*
 * Provides two PatchUi implementations: DialogPatchUi routes the pump, the status line and the
 * boxes through the updater's dialog, while PlainPatchUi works without a window. Both fall back to
 * the same plain box for numbered errors when no callback was given.
 */
#include "updater/patch/patch_ui.h"

#include <cstdio>

#include "platform/clock.h"
#include "updater/ui/dialog.h"

namespace kestra::patch {

namespace {

std::string_view CaptionOrDefault(std::string_view caption) {
  return caption.empty() ? kDefaultCaption : caption;
}

}  // namespace

std::string PlainUpdateErrorText(int number, std::string_view text) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%d", number);
  // For number 42, the text is followed by an empty line, then the label and "42".
  return std::string(text) + "\n\n编号：" + digits;
}

DialogPatchUi::DialogPatchUi(ui::Dialog& dialog, UpdateErrorFn show_update_error)
    : dialog_(dialog), show_update_error_(std::move(show_update_error)) {}

void DialogPatchUi::PumpMessages() { dialog_.PumpMessages(); }

void DialogPatchUi::SetStatusText(std::string_view text) {
  dialog_.SetText(kIdStatusLine, text);
}

ui::Answer DialogPatchUi::Ask(std::string_view text, std::string_view caption,
                              ui::Buttons buttons, ui::Icon icon) {
  // The dialog shows the box, so that window owns it; PlainPatchUi passes no owner.
  return dialog_.MessageBox(text, CaptionOrDefault(caption), buttons, icon);
}

void DialogPatchUi::ShowUpdateError(int number, std::string_view text) {
  // A given callback replaces the fallback box entirely.
  if (show_update_error_) {
    show_update_error_(number, text);
    return;
  }
  ui::MessageBox(nullptr, PlainUpdateErrorText(number, text), "Vandor更新失败",
                 ui::Buttons::OK, ui::Icon::Error);
}

// Only sleeps; no messages are processed during the wait.
void DialogPatchUi::Wait(std::uint32_t ms) { platform::clock::SleepMs(ms); }

PlainPatchUi::PlainPatchUi(UpdateErrorFn show_update_error)
    : show_update_error_(std::move(show_update_error)) {}

// The text is only kept, readable through status_text().
void PlainPatchUi::SetStatusText(std::string_view text) { status_text_ = std::string(text); }

ui::Answer PlainPatchUi::Ask(std::string_view text, std::string_view caption,
                             ui::Buttons buttons, ui::Icon icon) {
  return ui::MessageBox(nullptr, text, CaptionOrDefault(caption), buttons, icon);
}

void PlainPatchUi::ShowUpdateError(int number, std::string_view text) {
  if (show_update_error_) {
    show_update_error_(number, text);
    return;
  }
  ui::MessageBox(nullptr, PlainUpdateErrorText(number, text), "Vandor更新失败",
                 ui::Buttons::OK, ui::Icon::Error);
}

void PlainPatchUi::Wait(std::uint32_t ms) { platform::clock::SleepMs(ms); }

}  // namespace kestra::patch
