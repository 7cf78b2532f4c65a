#include "platform/console.h"

#include <windows.h>

namespace platform::console {
namespace {

bool g_installed = false;

// Ctrl+C and Ctrl+Break are handled (ignored); closing the console, logging
// off and shutting down keep their default action.
BOOL WINAPI IgnoreBreakKeys(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

}  // namespace

void IgnoreInterrupts() {
  if (g_installed) return;
  SetConsoleCtrlHandler(IgnoreBreakKeys, TRUE);
  g_installed = true;
}

void RestoreInterrupts() {
  if (!g_installed) return;
  SetConsoleCtrlHandler(IgnoreBreakKeys, FALSE);
  g_installed = false;
}

}  // namespace platform::console
