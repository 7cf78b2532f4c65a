/*
 * Connects the process's single SessionState to the downloader core, the update session, pack flow
 * and installation, and fills the dialog's service hooks. The download callbacks read and count
 * down remaining_downloads under the state's lock, and they post to the main dialog through a
 * pointer that is set when a worker starts. Each DialogServices entry is filled only when it is
 * still empty, so entries set earlier are kept.
 */
#include "updater/app/wiring.h"

#include <atomic>
#include <mutex>

#include "updater/app/app.h"
#include "updater/app/install.h"
#include "updater/app/packs.h"
#include "updater/app/session.h"
#include "updater/config/update_context.h"
#include "updater/downloader_control/download_flow.h"

namespace kestra::app {
namespace {

// The dialog the download flow posts 2026 / 2029 to; set when its worker
// starts. The dialog object is never destroyed while a worker may run.
std::atomic<ui::Dialog*> g_main_dialog{nullptr};

}  // namespace

void WireUpdater(DialogServices& services) {
  SessionState& state = ProcessSessionState();

  dlctl::DownloadSession download;
  download.run_mode = [] { return TheApp().run_mode(); };
  // Clamps a count pushed below zero: remaining 0 counted down once becomes -1, which is stored as
  // 0.
  download.with_remaining_downloads = [&state](const std::function<void(int&)>& fn) {
    std::lock_guard lock(state.lock());
    int remaining = static_cast<int>(state.remaining_downloads);
    fn(remaining);
    state.remaining_downloads = static_cast<std::uint32_t>(remaining < 0 ? 0 : remaining);
  };
  download.set_expansion_result = [&state](bool value) { state.expansion_result = value; };
  // Returns false until a worker has started and stored the dialog.
  download.post_to_main_window = [](unsigned message) {
    ui::Dialog* dialog = g_main_dialog.load();
    if (dialog == nullptr) return false;
    dialog->Post(message, 0, 0);
    return true;
  };
  SessionServices session = DefaultSessionServices(Context(), std::move(download));
  InstallServices install = DefaultInstallServices(state, session);

  // state can be captured by reference because ProcessSessionState never destroys it; session is
  // copied into each worker.
  if (!services.start_worker) {
    services.start_worker = [&state, session](CkestraDlg& dialog, int run_mode) {
      // Stored before the thread exists, so the flow can post to the dialog as soon as the worker
      // runs.
      g_main_dialog.store(&dialog);
      // Reset before the thread starts and set when either flow returns, so a waiter sees
      // completion of this worker only.
      MainWorkerDone().Reset();
      const int type_code = TheApp().type_code();
      return std::thread([&state, &dialog, session, run_mode, type_code] {
        // Modes 1 and 2 run a pack; every other mode runs the patch update.
        if (run_mode == 1 || run_mode == 2) {
          RunPackFlow(dialog, state, session, type_code, run_mode);
        } else {
          RunUpdateSession(dialog, state, session);
        }
        MainWorkerDone().Set();
      });
    };
  }
  if (!services.set_cancel_flag) {
    services.set_cancel_flag = [&state] {
      std::lock_guard lock(state.lock());
      state.cancel = true;
    };
  }
  if (!services.install_packages) {
    services.install_packages = [&state, install](CkestraDlg& dialog) {
      InstallPackages(dialog, state, install);
    };
  }
  if (!services.install_pack) {
    services.install_pack = [&state, install](CkestraDlg& dialog) {
      // The inner lambda refers to the outer lambda's own copy of install.
      InstallPack(dialog, state, install, [&install](const std::string& installer_path) {
        return RunInstallerProgram(installer_path, install.context.install_root);
      });
    };
  }
  if (!services.countdown_tick) {
    services.countdown_tick = [install](CkestraDlg& dialog) { CountdownTick(dialog, install); };
  }
}

}  // namespace kestra::app
