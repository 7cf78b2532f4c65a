#include "platform/parent_watch.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/process.h"

namespace platform::parent_watch {
namespace {

std::atomic<bool> g_active{false};
std::thread g_thread;
HANDLE g_parent = nullptr;
HANDLE g_stop = nullptr;

void CloseAll() {
  if (g_parent != nullptr) CloseHandle(g_parent);
  if (g_stop != nullptr) CloseHandle(g_stop);
  g_parent = g_stop = nullptr;
}

void Watch() {
  HANDLE waits[2] = {g_parent, g_stop};
  const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (which == WAIT_OBJECT_0 && g_active) TerminateProcess(GetCurrentProcess(), 0);
}

}  // namespace

bool Start() {
  if (g_thread.joinable()) return true;
  const process::Pid parent = process::ParentPid();
  if (parent <= 0) return false;
  g_parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(parent));
  if (g_parent == nullptr) return false;  // the parent has gone already
  // A process id is given out again once its process has ended: the parent
  // must have started before we did, or the id names another process.
  FILETIME parent_created, ignored, own_created;
  if (!GetProcessTimes(g_parent, &parent_created, &ignored, &ignored, &ignored) ||
      !GetProcessTimes(GetCurrentProcess(), &own_created, &ignored, &ignored, &ignored) ||
      CompareFileTime(&parent_created, &own_created) > 0 || WaitForSingleObject(g_parent, 0) == WAIT_OBJECT_0) {
    CloseAll();
    return false;
  }
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop == nullptr) {
    CloseAll();
    return false;
  }
  g_active = true;
  try {
    g_thread = std::thread(Watch);
  } catch (...) {
    g_active = false;
    CloseAll();
    return false;
  }
  return true;
}

void Stop() {
  g_active = false;
  if (g_thread.joinable()) {
    SetEvent(g_stop);
    g_thread.join();
  }
  CloseAll();
}

}  // namespace platform::parent_watch
