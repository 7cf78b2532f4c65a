/*
 * Implements the dialog's control subclasses and picture helpers. A hyperlink static is subclassed
 * with a pointer to its HyperLinkState. It takes the mouse capture while hovered, so it still gets
 * mouse moves after the pointer leaves, and it reports entering and leaving to the DialogView. The
 * notice edit forwards scroll, wheel and mouse input to the view before default handling.
 * DibPicture turns the view's packed RGB rows into padded BGR rows for GDI. RedrawUnder
 * invalidates the parent's area under a control, so the background is erased before the children
 * are drawn again.
 */
#include "updater/ui/win32/win32_controls.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

#include "platform/win/wide.h"

namespace kestra::ui::win32 {
namespace {

// The two subclass ids keep each Remove call tied to its own procedure; kToolId is the single tool
// of each link, keyed together with the link's window.
constexpr UINT_PTR kHyperLinkSubclass = 1;
constexpr UINT_PTR kNoticeEditSubclass = 2;
constexpr UINT_PTR kToolId = 1;

// The buffer has room for the terminator; resizing to the count actually copied gives an empty
// string when the window has no text or the call fails.
std::wstring WindowText(HWND window) {
  int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  int got = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

// The rectangle of a control in its parent's client coordinates.
RECT RectInParent(HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  // A null source window maps from screen coordinates; the two corners of the RECT are mapped as
  // two POINTs.
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::wstring ToolText(const HyperLinkState& state) {
  return state.view != nullptr ? platform::win::Wide(state.view->ToolTip(state.id)) : std::wstring();
}

// Called with TTM_ADDTOOLW when a link is attached and with TTM_UPDATETIPTEXTW after refitting.
// The update also sends the new rectangle, because fitting may have resized the link. Without a
// tool-tip window nothing is done.
void SetTool(HWND control, HyperLinkState& state, UINT message) {
  if (state.tooltip == nullptr) return;
  std::wstring text = ToolText(state);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_SUBCLASS;  // the tool tip sees every mouse message of the link
  tool.hwnd = control;
  tool.uId = kToolId;
  GetClientRect(control, &tool.rect);
  tool.lpszText = text.data();
  SendMessageW(state.tooltip, message, 0, reinterpret_cast<LPARAM>(&tool));
  if (message == TTM_UPDATETIPTEXTW) SendMessageW(state.tooltip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
}

// Capturing on entry is how leaving is detected: the link keeps receiving WM_MOUSEMOVE outside its
// rectangle. The area is redrawn at once so the hover change shows.
void SetOver(HWND control, HyperLinkState& state, bool over) {
  state.over = over;
  if (over) {
    SetCapture(control);
  } else if (GetCapture() == control) {
    ReleaseCapture();
  }
  if (state.view != nullptr) state.view->MouseOver(state.id, over);
  RedrawUnder(control, false, true);
}

LRESULT CALLBACK HyperLinkProc(HWND control, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                               DWORD_PTR data) {
  auto& state = *reinterpret_cast<HyperLinkState*>(data);
  switch (message) {
    case WM_SETCURSOR:
      if (state.cursor != nullptr) {
        SetCursor(state.cursor);
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE: {
      LRESULT result = DefSubclassProc(control, message, wparam, lparam);
      if (!state.over) {
        SetOver(control, state, true);
      } else {
        RECT client{};
        GetClientRect(control, &client);
        // The cast to short keeps captured coordinates left of or above the link negative: x = -3
        // arrives as 0xFFFD and becomes -3, which is outside the client rectangle.
        POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
        if (!PtInRect(&client, at)) SetOver(control, state, false);
      }
      return result;
    }
    case WM_CAPTURECHANGED:
      // Another window took the mouse (a message box): the link is left.
      if (state.over && reinterpret_cast<HWND>(lparam) != control) {
        state.over = false;
        if (state.view != nullptr) state.view->MouseOver(state.id, false);
        RedrawUnder(control, false, false);
      }
      break;
    default:
      break;
  }
  return DefSubclassProc(control, message, wparam, lparam);
}

LRESULT CALLBACK NoticeEditProc(HWND control, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                DWORD_PTR data) {
  auto& state = *reinterpret_cast<NoticeEditState*>(data);
  if (state.view != nullptr) {
    switch (message) {
      case WM_VSCROLL:
        state.view->NoticeMouse(state.id, gui::NoticeInput::VerticalScroll, false);
        break;
      case WM_MOUSEWHEEL:
        state.view->NoticeMouse(state.id, gui::NoticeInput::MouseWheel, false);
        break;
      case WM_LBUTTONDOWN:
        state.view->NoticeMouse(state.id, gui::NoticeInput::LeftButtonDown, true);
        break;
      case WM_MOUSEMOVE:
        // A move counts as a drag only when the key state is exactly MK_LBUTTON, so with Shift or
        // a second button also down it is false.
        state.view->NoticeMouse(state.id, gui::NoticeInput::MouseMove, wparam == MK_LBUTTON);
        break;
      default:
        break;
    }
  }
  return DefSubclassProc(control, message, wparam, lparam);
}

}  // namespace

DibPicture::DibPicture(gui::PixelView view) {
  // An empty view leaves width and height at zero, so empty() is true; source_ is kept only for
  // Matches.
  if (view.empty()) return;
  source_ = view.rgb;
  width_ = view.width;
  height_ = view.height;
  // Rows are padded to four bytes: a width of 5 needs 15 bytes, and (15 + 3) & ~3 gives 16. The
  // source rows are packed, width * 3 bytes each.
  const std::size_t stride = (static_cast<std::size_t>(width_) * 3 + 3) & ~std::size_t{3};
  bits_.assign(stride * static_cast<std::size_t>(height_), 0);
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* src = view.rgb + static_cast<std::size_t>(y) * width_ * 3;
    std::uint8_t* dst = bits_.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width_; ++x) {  // RGB to the bitmap's BGR
      dst[x * 3] = src[x * 3 + 2];
      dst[x * 3 + 1] = src[x * 3 + 1];
      dst[x * 3 + 2] = src[x * 3];
    }
  }
}

BITMAPINFO DibPicture::Info() const {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width_;
  // A negative height makes the bitmap top-down, matching the row order of bits_.
  info.bmiHeader.biHeight = -height_;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

void DibPicture::Draw(HDC dc, const RECT& target) const {
  if (empty()) return;
  BITMAPINFO info = Info();
  // COLORONCOLOR drops rows and columns when shrinking instead of blending them.
  SetStretchBltMode(dc, COLORONCOLOR);
  StretchDIBits(dc, target.left, target.top, target.right - target.left, target.bottom - target.top, 0, 0,
                width_, height_, bits_.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

HBITMAP DibPicture::MakeBitmap() const {
  if (empty()) return nullptr;
  BITMAPINFO info = Info();
  void* pixels = nullptr;
  // The section has exactly the layout Info describes, so bits_ can be copied byte for byte.
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (bitmap == nullptr || pixels == nullptr) return bitmap;
  std::copy(bits_.begin(), bits_.end(), static_cast<std::uint8_t*>(pixels));
  GdiFlush();
  return bitmap;
}

void RedrawUnder(HWND control, bool client_width_only, bool now) {
  HWND parent = GetParent(control);
  if (parent == nullptr) return;
  RECT r = RectInParent(control);
  // Example: a control at left 10 whose client area is 183 wide gets its area cut off at 193,
  // which leaves its scroll bar out.
  if (client_width_only) {
    RECT client{};
    GetClientRect(control, &client);
    r.right = std::min<LONG>(r.right, r.left + client.right);
  }
  // RDW_ERASE makes the parent paint its background; RDW_ALLCHILDREN then redraws the children
  // over that area.
  UINT flags = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN;
  if (now) flags |= RDW_UPDATENOW;
  RedrawWindow(parent, &r, nullptr, flags);
}

void AttachHyperLink(HWND control, HyperLinkState& state) {
  // SS_NOTIFY makes the static send clicks to the parent as BN_CLICKED.
  SetWindowLongPtrW(control, GWL_STYLE, GetWindowLongPtrW(control, GWL_STYLE) | SS_NOTIFY);
  // The link font: the control's own font, underlined.
  HFONT base = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  LOGFONTW font{};
  // Without a font of its own, or when it cannot be read, the link starts from the stock GUI font.
  if (base == nullptr || GetObjectW(base, sizeof font, &font) == 0)
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  font.lfUnderline = TRUE;
  state.font = CreateFontIndirectW(&font);
  if (state.font != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
  // The system's hand stands for the link cursor of old systems' help viewer.
  if (state.view != nullptr && state.view->HasLinkCursor(state.id)) state.cursor = LoadCursorW(nullptr, IDC_HAND);
  // The state's address is the subclass data, so the state must stay at this address until
  // DetachHyperLink.
  SetWindowSubclass(control, HyperLinkProc, kHyperLinkSubclass, reinterpret_cast<DWORD_PTR>(&state));
  // FitHyperLink's own tip update runs before the tool exists; the add that follows uses the
  // fitted client rectangle.
  FitHyperLink(control, state);
  SetTool(control, state, TTM_ADDTOOLW);
}

void FitHyperLink(HWND control, HyperLinkState& state) {
  RECT r = RectInParent(control);
  std::wstring text = WindowText(control);
  SIZE size{};
  HDC dc = GetDC(control);
  // The text is measured in the underlined link font, the one the control draws with.
  HGDIOBJ old = SelectObject(dc, state.font != nullptr ? static_cast<HGDIOBJ>(state.font) : GetStockObject(DEFAULT_GUI_FONT));
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(control, dc);

  const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE);
  // With SS_CENTERIMAGE the text's height is centred: for a height of 20 and a text 14 high, the
  // top moves down 3. Otherwise the top edge is kept.
  if (style & SS_CENTERIMAGE) {
    LONG spare = (r.bottom - r.top) - size.cy;
    r.top += spare / 2;
    r.bottom = r.top + size.cy;
  } else {
    r.bottom = r.top + size.cy;
  }
  // SS_CENTER keeps the middle (width 100, text 60: left moves 20), SS_RIGHT keeps the right edge,
  // and any other style keeps the left. A text wider than the box makes spare negative, so the box
  // grows.
  switch (style & SS_TYPEMASK) {
    case SS_CENTER: {
      LONG spare = (r.right - r.left) - size.cx;
      r.left += spare / 2;
      r.right = r.left + size.cx;
      break;
    }
    case SS_RIGHT: r.left = r.right - size.cx; break;
    default: r.right = r.left + size.cx; break;
  }
  SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  SetTool(control, state, TTM_UPDATETIPTEXTW);
}

void DetachHyperLink(HWND control, HyperLinkState& state) {
  RemoveWindowSubclass(control, HyperLinkProc, kHyperLinkSubclass);
  // The capture is released only while this link holds it; clearing the font handle makes a second
  // call delete nothing.
  if (state.over && GetCapture() == control) ReleaseCapture();
  if (state.font != nullptr) DeleteObject(state.font);
  state.font = nullptr;
}

void AttachNoticeEdit(HWND control, NoticeEditState& state) {
  // Only the subclass is set here; the caller sets the font and the text.
  SetWindowSubclass(control, NoticeEditProc, kNoticeEditSubclass, reinterpret_cast<DWORD_PTR>(&state));
}

void DetachNoticeEdit(HWND control) { RemoveWindowSubclass(control, NoticeEditProc, kNoticeEditSubclass); }

}  // namespace kestra::ui::win32
