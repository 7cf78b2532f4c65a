#include <atomic>
#include <cstdlib>
#include <string>

#include "updater/ui/frontend.h"
#include "updater/ui/script_frontend.h"
#include "updater/ui/tty_frontend.h"

namespace kestra::ui {
namespace {

std::atomic<WindowFrontendMaker> g_window_maker{nullptr};

}  // namespace

void SetWindowFrontendMaker(WindowFrontendMaker maker) { g_window_maker.store(maker); }

std::unique_ptr<Frontend> MakeFrontendFromEnvironment() {
  const char* chosen = std::getenv("KESTRA_UI");
  std::string name;
  if (chosen != nullptr && *chosen != '\0') {
    name = chosen;
  } else {
#ifdef _WIN32
    // Windows always has a desktop; the window frontend itself finds out when
    // it cannot show a window (Wine without an X display).
    name = "gui";
#else
    const char* display = std::getenv("DISPLAY");
    name = (display != nullptr && *display != '\0') ? "gui" : "tty";
#endif
  }
  if (name == "script") return MakeScriptFrontend(ScriptConfig::FromEnvironment());
  if (name == "tty") return MakeTtyFrontend();
  // The window; without a display (or in a program without the window) the
  // terminal shows the same dialog state.
  if (const WindowFrontendMaker make_window = g_window_maker.load()) {
    if (std::unique_ptr<Frontend> gui = make_window()) return gui;
  }
  return MakeTtyFrontend();
}

}  // namespace kestra::ui
