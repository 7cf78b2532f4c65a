#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace platform::console {
namespace {

bool g_installed = false;

// Ctrl+C and Ctrl+Break are handled (ignored); closing the console, logging
// off and shutting down keep their default action.
BOOL WINAPI IgnoreBreakKeys(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

std::atomic<bool> g_stop_requested{false};

// The handler runs on a thread of its own; returning TRUE keeps the process
// alive (for a close or shut-down event, until the system's grace time ends).
BOOL WINAPI RequestStopOnEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop_requested.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void WatchStopRequests() { SetConsoleCtrlHandler(RequestStopOnEvent, TRUE); }

bool StopRequested() { return g_stop_requested.load(); }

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
