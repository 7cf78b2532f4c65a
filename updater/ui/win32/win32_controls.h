// The controls of a dialog drawn over a background picture, as small
// subclasses of the standard Windows controls made from the dialog template:
// the hyperlink static (underlined, sized to its text, hand cursor, tool tip,
// hover feedback), the notice edit (asks for the background behind it to be
// drawn again whenever its content moves) and the pictures of bitmap buttons.
// The transparent statics need nothing of their own: the dialog answers their
// colour requests with a null brush and redraws the area under them after
// every text change. What the controls show comes from the dialog's
// DialogView; they only turn window messages into its calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "updater/ui/gui/dialog_view.h"

namespace kestra::ui::win32 {

// A picture of the dialog as a device-independent bitmap: 24-bit, top-down,
// rows padded to four bytes, as StretchDIBits and CreateDIBSection take it.
class DibPicture {
 public:
  DibPicture() = default;
  explicit DibPicture(gui::PixelView view);
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  // True when the picture was made from this view (same pixels, same size).
  bool Matches(gui::PixelView view) const {
    return view.rgb == source_ && view.width == width_ && view.height == height_;
  }
  // Stretched over the rectangle (source copy).
  void Draw(HDC dc, const RECT& target) const;
  // A bitmap handle for BM_SETIMAGE; the caller deletes it.
  HBITMAP MakeBitmap() const;

 private:
  BITMAPINFO Info() const;
  const std::uint8_t* source_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> bits_;
};

// Has the dialog draw the area under a control again, background first,
// then the controls over it. With client_width_only the area ends where the
// control's client area ends (a notice box's scroll bar is left alone).
void RedrawUnder(HWND control, bool client_width_only, bool now);

// Per-control state of a hyperlink; lives as long as the control.
struct HyperLinkState {
  gui::DialogView* view = nullptr;
  int id = -1;
  HWND tooltip = nullptr;
  HFONT font = nullptr;  // the control's font, underlined; owned
  HCURSOR cursor = nullptr;
  bool over = false;
};

// Subclassing set-up of a hyperlink static: clicks reported (SS_NOTIFY), the
// underlined link font, sized to its text, the link cursor and the url as
// tool tip (registered with the dialog's tool-tip control).
void AttachHyperLink(HWND control, HyperLinkState& state);
// Sizes the link to its text in the link font and renews its tool-tip text.
void FitHyperLink(HWND control, HyperLinkState& state);
// Undoes the set-up and deletes the link font; control may already be
// destroyed (or null), its subclass then went with it.
void DetachHyperLink(HWND control, HyperLinkState& state);

struct NoticeEditState {
  gui::DialogView* view = nullptr;
  int id = -1;
};

void AttachNoticeEdit(HWND control, NoticeEditState& state);
void DetachNoticeEdit(HWND control);

}  // namespace kestra::ui::win32
