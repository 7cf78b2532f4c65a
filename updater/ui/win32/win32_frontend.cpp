// The window frontend of the Windows build. The dialog from the resource
// template is not written yet: until it is, MakeGuiFrontend reports that no
// window can be shown and the terminal frontend draws the same dialog state
// (frontend_select.cpp), as it does on Linux without a display.
#include "updater/ui/gui/gui_frontend.h"

#include "updater/ui/frontend.h"

namespace kestra::ui {

std::unique_ptr<Frontend> MakeGuiFrontend() { return nullptr; }

void EnableWindowFrontend() { SetWindowFrontendMaker(&MakeGuiFrontend); }

namespace gui {

FontChoice CurrentFontChoice() { return FontChoice{}; }

}  // namespace gui
}  // namespace kestra::ui
