#include <cstdio>
#include <cstdlib>

#include "updater/app/app.h"
#include "updater/log/client_log_reporter.h"
#include "shared/cli/command_line.h"
#include "updater/log/log.h"
#include "platform/terminal.h"
#include "updater/ui/gui/gui_frontend.h"

namespace {

// The game's launcher starts the updater; a lone --help or --version is for
// the people who install it.
constexpr const char* kUsage =
    "usage: kestra TYPE DIR [MICRO]\n"
    "       kestra --help | --version\n"
    "The game's launcher starts it with the update type, the installation\n"
    "folder and, for a micro patch, its number.\n";
constexpr kestra::cli::Program kProgram{"kestra", kUsage};

}  // namespace

int main(int argc, char** argv) {
  // On Windows the updater is a window program: started from a console, its
  // answers and the terminal frontend go to that console.
  platform::terminal::UseParentConsole();
  if (argc == 2) {
    if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  }
  kestra::ui::EnableWindowFrontend();
  kestra::app::TheApp().InitInstance(kestra::app::ArgumentText(argc, argv));
  // Workers stopped "at once" when the dialog closed may still be running:
  // end without static destruction, so none of them can meet a destroyed
  // object. The reporter gets its 100 ms and the log is closed first.
  kestra::log::Reporter().Shutdown();
  kestra::log::CloseAll();
  std::fflush(nullptr);
  std::_Exit(0);
}
