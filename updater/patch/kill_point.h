// A hook for the fault tests of the installation, and nothing else: with
// KESTRA_TEST_KILL_AT set to "STEP:N" (or "STEP:N:after") the updater kills
// itself with SIGKILL right before (or right after) the N-th STEP of the run,
// so that a test can stop it exactly where a timed kill rarely lands:
//   unlink    a file of a package's delete list is removed
//   restore   a file is moved by the restore of a micro patch's backup
// Without the variable (as players run it) the hook does nothing.
#pragma once

#include <string_view>

namespace kestra::patch {

inline constexpr char kKillAtVariable[] = "KESTRA_TEST_KILL_AT";
inline constexpr std::string_view kStepUnlink = "unlink";
inline constexpr std::string_view kStepRestore = "restore";

enum class StepMoment { Before, After };

// Called before and after each step; the count of a step rises at Before.
void KillPoint(std::string_view step, StepMoment moment);

}  // namespace kestra::patch
