/*
 * Reads a kill request from the environment once and kills the process at the requested count of
 * one named step.
 */
#include "updater/patch/kill_point.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/process.h"

namespace kestra::patch {
namespace {

struct KillAt {
  std::string step;
  long count = 0;  // 0: no kill
  bool after = false;
};

// "STEP:N" or "STEP:N:after"; anything else asks for nothing.
KillAt ReadKillAt() {
  KillAt at;
  const char* text = std::getenv(kKillAtVariable);
  if (text == nullptr) return at;
  const std::string value(text);
  const std::size_t colon = value.find(':');
  // No colon, or an empty step before it, asks for nothing. "unlink:3:after" yields step "unlink",
  // count 3 and after true.
  if (colon == std::string::npos || colon == 0) return at;
  std::string rest = value.substr(colon + 1);
  bool after = false;
  if (const std::size_t second = rest.find(':'); second != std::string::npos) {
    if (rest.substr(second + 1) != "after") return at;
    after = true;
    rest.resize(second);
  }
  char* end = nullptr;
  const long count = std::strtol(rest.c_str(), &end, 10);
  if (rest.empty() || *end != '\0' || count <= 0) return at;
  at.step = value.substr(0, colon);
  at.count = count;
  at.after = after;
  return at;
}

}  // namespace

void KillPoint(std::string_view step, StepMoment moment) {
  // The variable is read at the first call only; a later change to it has no effect.
  static const KillAt at = ReadKillAt();
  if (at.count == 0 || step != at.step) return;
  static std::mutex mutex;
  static long seen = 0;
  std::lock_guard lock(mutex);
  // Only Before counts. With after set, the After call that follows the N-th Before sees seen
  // equal to N and kills.
  if (moment == StepMoment::Before) ++seen;
  if (seen != at.count || (moment == StepMoment::After) != at.after) return;
  platform::process::Kill(platform::process::CurrentPid());
  platform::process::ExitNow(128 + 9);  // not reached: the signal ends the process first
}

}  // namespace kestra::patch
