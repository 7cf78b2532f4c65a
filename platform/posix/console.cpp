/*
 * Sets signal dispositions. WatchStopRequests routes SIGTERM and SIGINT to a handler that only
 * sets an atomic flag, which StopRequested polls. IgnoreInterrupts and RestoreInterrupts switch
 * SIGINT, SIGQUIT and SIGPIPE to ignored and back through the actions saved in g_previous, so
 * ignoring replaces the stop handler on SIGINT until the restore.
 */
#include "platform/console.h"

#include <signal.h>

#include <atomic>

namespace platform::console {
namespace {

constexpr int kIgnored[] = {SIGINT, SIGQUIT, SIGPIPE};
constexpr int kCount = sizeof kIgnored / sizeof kIgnored[0];

struct sigaction g_previous[kCount];
bool g_installed = false;

// Only an atomic flag is touched in the handler.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) { g_stop_requested.store(true); }

}  // namespace

void WatchStopRequests() {
  struct sigaction request {};
  request.sa_handler = OnStopSignal;
  sigemptyset(&request.sa_mask);
  sigaction(SIGTERM, &request, nullptr);
  sigaction(SIGINT, &request, nullptr);
}

bool StopRequested() { return g_stop_requested.load(); }

void IgnoreInterrupts() {
  // A second call would overwrite the saved actions with SIG_IGN, so it returns early.
  if (g_installed) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; i < kCount; ++i) sigaction(kIgnored[i], &ignore, &g_previous[i]);
  g_installed = true;
}

void RestoreInterrupts() {
  if (!g_installed) return;
  for (int i = 0; i < kCount; ++i) sigaction(kIgnored[i], &g_previous[i], nullptr);
  g_installed = false;
}

}  // namespace platform::console
