// Connects the main dialog's hooks to the session, installation, completion
// and the pack flow, with start-up's context and the process's session
// state, which the download flow reports to.
#pragma once

#include "updater/app/dialog.h"

namespace kestra::app {

// Fills the hooks of services that are empty (start_worker, set_cancel_flag,
// install_packages, install_pack, countdown_tick).
void WireUpdater(DialogServices& services);

}  // namespace kestra::app
