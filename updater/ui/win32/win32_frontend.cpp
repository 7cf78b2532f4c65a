// The window frontend of the Windows build: the system's own dialog, made
// from the program's dialog template resource (main_dialog.rc), drawing a
// dialog of the window-message model. The model keeps the state and the
// logic; this file turns its changes into window calls and the player's
// input into its calls. Texts are GBK in the program and reach the wide
// functions through code page 936.
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/win/wide.h"
#include "updater/ui/dialog.h"
#include "updater/ui/gui/dialog_view.h"
#include "updater/ui/gui/gui_frontend.h"
#include "updater/ui/win32/win32_controls.h"

namespace kestra::ui {
namespace win32 {
namespace {

constexpr int kIconResource = 149;
// The notice box's font: thin Arial, cell height 15.
constexpr int kNoticeFontHeight = 15;
constexpr int kNoticeFontWeight = 100;

using platform::win::Wide;

gui::DialogView* ViewOf(Dialog* dialog) { return dynamic_cast<gui::DialogView*>(dialog); }

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether this session can show windows at all. Under Wine a window needs an
// X display; without one Wine only prints complaints.
bool CanShowWindows() {
  if (RunningUnderWine()) {
    wchar_t display[8];
    if (GetEnvironmentVariableW(L"DISPLAY", display, 8) == 0) return false;
  }
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

class Win32Frontend : public Frontend {
 public:
  Win32Frontend() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&classes);
  }
  ~Win32Frontend() override {
    DestroyDialogWindow();
    if (wake_ != nullptr) CloseHandle(wake_);
  }

  Answer ShowMessageBox(Dialog* owner, std::string_view text, std::string_view caption, Buttons buttons,
                        Icon icon) override;
  void WaitForEvents(Dialog& dialog, int timeout_ms) override;
  void Wake() override { SetEvent(wake_); }

  void DialogShown(Dialog& dialog) override;
  void DialogEnded(Dialog& dialog, int result) override;
  void TitleChanged(Dialog& dialog, std::string_view title) override;
  void TextChanged(Dialog& dialog, int control, std::string_view text) override;
  void VisibleChanged(Dialog& dialog, int control, bool visible) override;
  void EnabledChanged(Dialog& dialog, int control, bool enabled) override;
  void ProgressChanged(Dialog& dialog, int control, int value) override;
  void ImageChanged(Dialog& dialog, int control) override;
  void Invalidate(Dialog& dialog, int control) override;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void SetUp();
  bool EraseBackground(HDC dc);
  void DrawOwnerButton(const DRAWITEMSTRUCT& item);
  void PaintMinimised();
  HWND Item(int control) const { return window_ != nullptr ? GetDlgItem(window_, control) : nullptr; }
  bool Ours(const Dialog& dialog) const { return &dialog == dialog_ && window_ != nullptr; }
  void DestroyDialogWindow();
  void PumpWindowMessages();

  HANDLE wake_;
  Dialog* dialog_ = nullptr;
  HWND window_ = nullptr;
  HWND tooltip_ = nullptr;
  HICON icon_ = nullptr;
  HFONT notice_font_ = nullptr;
  DibPicture background_;
  std::map<int, DibPicture> pictures_;   // bitmap buttons
  std::map<int, HBITMAP> button_images_;  // handed to BM_SETIMAGE, owned
  std::map<int, std::unique_ptr<HyperLinkState>> links_;
  std::map<int, std::unique_ptr<NoticeEditState>> notices_;
};

void Win32Frontend::DialogShown(Dialog& dialog) {
  DestroyDialogWindow();
  dialog_ = &dialog;
  HINSTANCE module = GetModuleHandleW(nullptr);
  const int template_id = dialog.dialog_template().id;
  // The template travels as a resource of the program; a dialog without one
  // runs without a window (its message boxes still show).
  if (FindResourceW(module, MAKEINTRESOURCEW(template_id), MAKEINTRESOURCEW(5) /* RT_DIALOG */) == nullptr) return;
  window_ = CreateDialogParamW(module, MAKEINTRESOURCEW(template_id), nullptr, &Win32Frontend::DialogProc,
                               reinterpret_cast<LPARAM>(this));
}

// Initial set-up, inside WM_INITDIALOG (the template's window is not visible
// yet): the model's state onto the controls, the control subclasses, the
// icon, centred on the screen.
void Win32Frontend::SetUp() {
  gui::DialogView* view = ViewOf(dialog_);
  HINSTANCE module = GetModuleHandleW(nullptr);
  icon_ = LoadIconW(module, MAKEINTRESOURCEW(kIconResource));
  if (icon_ == nullptr) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  SetWindowTextW(window_, Wide(dialog_->title()).c_str());

  tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, module, nullptr);

  for (const ControlState& c : dialog_->controls()) {
    if (c.spec.id == -1) continue;
    HWND item = Item(c.spec.id);
    if (item == nullptr) continue;
    switch (c.spec.kind) {
      case ControlKind::Progress:
        SendMessageW(item, PBM_SETRANGE32, 0, 100);
        SendMessageW(item, PBM_SETPOS, static_cast<WPARAM>(c.progress), 0);
        break;
      case ControlKind::HyperLink: {
        SetWindowTextW(item, Wide(c.text).c_str());
        auto state = std::make_unique<HyperLinkState>();
        state->view = view;
        state->id = c.spec.id;
        state->tooltip = tooltip_;
        AttachHyperLink(item, *state);
        links_[c.spec.id] = std::move(state);
        break;
      }
      case ControlKind::NoticeEdit: {
        notice_font_ = CreateFontW(kNoticeFontHeight, 0, 0, 0, kNoticeFontWeight, FALSE, FALSE, FALSE,
                                   ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                   DEFAULT_PITCH | FF_SWISS, L"Arial");
        if (notice_font_ != nullptr) SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(notice_font_), TRUE);
        SetWindowTextW(item, Wide(c.text).c_str());
        auto state = std::make_unique<NoticeEditState>();
        state->view = view;
        state->id = c.spec.id;
        AttachNoticeEdit(item, *state);
        notices_[c.spec.id] = std::move(state);
        break;
      }
      default:
        SetWindowTextW(item, Wide(c.text).c_str());
        break;
    }
    if (!c.visible) ShowWindow(item, SW_HIDE);
    if (!c.enabled) EnableWindow(item, FALSE);
  }
  for (const ControlState& c : dialog_->controls())
    if (c.spec.id != -1 && c.spec.kind == ControlKind::Button) ImageChanged(*dialog_, c.spec.id);

  RECT r{};
  GetWindowRect(window_, &r);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + ((work.right - work.left) - (r.right - r.left)) / 2;
  int y = work.top + ((work.bottom - work.top) - (r.bottom - r.top)) / 2;
  SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK Win32Frontend::DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<Win32Frontend*>(lparam);
    SetWindowLongPtrW(window, DWLP_USER, lparam);
    self->window_ = window;
    self->SetUp();
    return TRUE;
  }
  auto* self = reinterpret_cast<Win32Frontend*>(GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr || self->window_ != window || self->dialog_ == nullptr) return FALSE;
  return self->Handle(message, wparam, lparam);
}

// A dialog procedure's answer to a message whose result is not its return
// value.
INT_PTR Answered(HWND window, LRESULT result) {
  SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
  return TRUE;
}

INT_PTR Win32Frontend::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      // Without the picture the dialog's own background is drawn; the picture
      // is asked for again on the next erase.
      if (!EraseBackground(reinterpret_cast<HDC>(wparam))) return FALSE;
      return Answered(window_, TRUE);
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN: {
      // Every control shows the background through it.
      HDC dc = reinterpret_cast<HDC>(wparam);
      int id = GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
      gui::Colour colour;
      if (gui::DialogView* view = ViewOf(dialog_)) colour = view->TextColour(id);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(colour.r, colour.g, colour.b));
      return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
    }
    case WM_NCHITTEST:
      // The whole window drags like a caption.
      return Answered(window_, HTCAPTION);
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      if (lparam == 0) {
        // Keys: Escape is the dialog's cancel action (which the dialog
        // ignores); Enter without a default button means nothing here.
        if (id == IDCANCEL) dialog_->Click(IDCANCEL);
        return TRUE;
      }
      // A button's click and a link's click share the code 0.
      if (code == BN_CLICKED) dialog_->Click(id);
      return TRUE;
    }
    case WM_CLOSE:
      return TRUE;  // Alt+F4 and the task bar's close do nothing
    case WM_DRAWITEM:
      DrawOwnerButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_PAINT:
      if (IsIconic(window_)) {
        PaintMinimised();
        return TRUE;
      }
      return FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon_);
    default:
      return FALSE;
  }
}

bool Win32Frontend::EraseBackground(HDC dc) {
  gui::DialogView* view = ViewOf(dialog_);
  if (view == nullptr) return false;
  gui::PixelView picture = view->EraseBackground();
  if (picture.empty()) return false;
  if (!background_.Matches(picture)) background_ = DibPicture(picture);
  RECT client{};
  GetClientRect(window_, &client);
  background_.Draw(dc, client);
  return true;
}

void Win32Frontend::DrawOwnerButton(const DRAWITEMSTRUCT& item) {
  const int id = static_cast<int>(item.CtlID);
  auto picture = pictures_.find(id);
  if (picture != pictures_.end() && !picture->second.empty()) {
    const DibPicture& p = picture->second;
    RECT target = item.rcItem;
    const int offset = (item.itemState & ODS_SELECTED) ? 1 : 0;
    target.left += ((item.rcItem.right - item.rcItem.left) - p.width()) / 2 + offset;
    target.top += ((item.rcItem.bottom - item.rcItem.top) - p.height()) / 2 + offset;
    target.right = target.left + p.width();
    target.bottom = target.top + p.height();
    p.Draw(item.hDC, target);
    return;
  }
  // Without its picture the button says what it does.
  const ControlState* state = dialog_->Control(id);
  std::wstring text = Wide(state != nullptr ? state->text : std::string());
  RECT r = item.rcItem;
  DrawEdge(item.hDC, &r, (item.itemState & ODS_SELECTED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_ADJUST);
  SetBkMode(item.hDC, TRANSPARENT);
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void Win32Frontend::PaintMinimised() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window_, &paint);
  SendMessageW(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  GetClientRect(window_, &client);
  int x = (client.right - GetSystemMetrics(SM_CXICON) + 1) / 2;
  int y = (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon_);
  EndPaint(window_, &paint);
}

void Win32Frontend::DestroyDialogWindow() {
  if (window_ != nullptr) {
    HWND window = window_;
    window_ = nullptr;  // messages of the destruction reach nothing
    DestroyWindow(window);
  }
  tooltip_ = nullptr;  // owned by the dialog, gone with it
  for (auto& [id, state] : links_) DetachHyperLink(nullptr, *state);
  links_.clear();
  notices_.clear();
  for (auto& [id, bitmap] : button_images_) DeleteObject(bitmap);
  button_images_.clear();
  pictures_.clear();
  background_ = DibPicture();
  if (notice_font_ != nullptr) DeleteObject(notice_font_);
  notice_font_ = nullptr;
  dialog_ = nullptr;
}

void Win32Frontend::DialogEnded(Dialog& dialog, int /*result*/) {
  if (&dialog == dialog_) DestroyDialogWindow();
}

void Win32Frontend::TitleChanged(Dialog& dialog, std::string_view title) {
  if (Ours(dialog)) SetWindowTextW(window_, Wide(title).c_str());
}

void Win32Frontend::TextChanged(Dialog& dialog, int control, std::string_view text) {
  if (!Ours(dialog)) return;
  HWND item = Item(control);
  if (item == nullptr) return;
  SetWindowTextW(item, Wide(text).c_str());
  auto link = links_.find(control);
  if (link != links_.end()) FitHyperLink(item, *link->second);
  // Owner-drawn buttons draw the model's text when they have no picture.
  InvalidateRect(item, nullptr, FALSE);
}

void Win32Frontend::VisibleChanged(Dialog& dialog, int control, bool visible) {
  if (!Ours(dialog)) return;
  if (HWND item = Item(control)) {
    ShowWindow(item, visible ? SW_SHOW : SW_HIDE);
    RedrawUnder(item, false, false);
  }
}

void Win32Frontend::EnabledChanged(Dialog& dialog, int control, bool enabled) {
  if (!Ours(dialog)) return;
  if (HWND item = Item(control)) EnableWindow(item, enabled ? TRUE : FALSE);
}

void Win32Frontend::ProgressChanged(Dialog& dialog, int control, int value) {
  if (!Ours(dialog)) return;
  if (HWND item = Item(control)) SendMessageW(item, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

void Win32Frontend::ImageChanged(Dialog& dialog, int control) {
  if (!Ours(dialog)) return;
  HWND item = Item(control);
  const ControlState* state = dialog.Control(control);
  gui::DialogView* view = ViewOf(dialog_);
  if (item == nullptr || state == nullptr) return;
  DibPicture picture(view != nullptr ? view->ControlPicture(control) : gui::PixelView{});
  const LONG_PTR style = GetWindowLongPtrW(item, GWL_STYLE);
  if ((style & BS_TYPEMASK) == BS_OWNERDRAW) {
    // Pictures of the program's own resources size their button.
    if (!picture.empty() && state->image.rfind("resource:", 0) == 0)
      SetWindowPos(item, nullptr, 0, 0, picture.width(), picture.height(),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    pictures_[control] = std::move(picture);
    InvalidateRect(item, nullptr, TRUE);
    return;
  }
  // A bitmap push button; without a picture it shows its text instead.
  HBITMAP bitmap = picture.MakeBitmap();
  SetWindowLongPtrW(item, GWL_STYLE, bitmap != nullptr ? (style | BS_BITMAP) : (style & ~LONG_PTR{BS_BITMAP}));
  HGDIOBJ old = reinterpret_cast<HGDIOBJ>(
      SendMessageW(item, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
  auto previous = button_images_.find(control);
  if (previous != button_images_.end()) {
    DeleteObject(previous->second);
    button_images_.erase(previous);
  } else if (old != nullptr) {
    DeleteObject(old);
  }
  if (bitmap != nullptr) button_images_[control] = bitmap;
  pictures_[control] = std::move(picture);
  InvalidateRect(item, nullptr, TRUE);
}

void Win32Frontend::Invalidate(Dialog& dialog, int control) {
  if (!Ours(dialog)) return;
  HWND item = Item(control);
  if (item == nullptr) return;
  auto link = links_.find(control);
  if (link != links_.end()) FitHyperLink(item, *link->second);
  RedrawUnder(item, notices_.count(control) != 0, false);
}

void Win32Frontend::PumpWindowMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    if (window_ != nullptr && IsDialogMessageW(window_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Win32Frontend::WaitForEvents(Dialog& /*dialog*/, int timeout_ms) {
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  MsgWaitForMultipleObjectsEx(1, &wake_, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  PumpWindowMessages();
}

UINT BoxStyle(Buttons buttons, Icon icon) {
  UINT style = 0;
  switch (buttons) {
    case Buttons::OK: style = MB_OK; break;
    case Buttons::OKCancel: style = MB_OKCANCEL; break;
    case Buttons::YesNo: style = MB_YESNO; break;
    case Buttons::RetryCancel: style = MB_RETRYCANCEL; break;
  }
  switch (icon) {
    case Icon::None: break;
    case Icon::Error: style |= MB_ICONERROR; break;
    case Icon::Warning: style |= MB_ICONWARNING; break;
    case Icon::Info: style |= MB_ICONINFORMATION; break;
  }
  return style;
}

Answer BoxAnswer(int result, Buttons buttons) {
  switch (result) {
    case IDOK: return Answer::OK;
    case IDCANCEL: return Answer::Cancel;
    case IDYES: return Answer::Yes;
    case IDNO: return Answer::No;
    case IDRETRY: return Answer::Retry;
    default: return DefaultAnswer(buttons);
  }
}

Answer Win32Frontend::ShowMessageBox(Dialog* owner, std::string_view text, std::string_view caption,
                                     Buttons buttons, Icon icon) {
  // A box the dialog owns comes from the dialog's thread (the model runs it
  // there) and keeps the dialog disabled while it is open. A box without
  // owner belongs to the thread that asks.
  HWND owner_window = (owner != nullptr && owner == dialog_) ? window_ : nullptr;
  int result = MessageBoxW(owner_window, Wide(text).c_str(), Wide(caption).c_str(), BoxStyle(buttons, icon));
  return BoxAnswer(result, buttons);
}

}  // namespace
}  // namespace win32

std::unique_ptr<Frontend> MakeGuiFrontend() {
  if (!win32::CanShowWindows()) return nullptr;
  return std::make_unique<win32::Win32Frontend>();
}

void EnableWindowFrontend() { SetWindowFrontendMaker(&MakeGuiFrontend); }

namespace gui {

// The system lays the dialog out from its template font; nothing is chosen
// here.
FontChoice CurrentFontChoice() { return FontChoice{}; }

}  // namespace gui
}  // namespace kestra::ui
