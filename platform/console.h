// Console control of the downloader core: the interrupt keys (Ctrl+C, and
// Ctrl+\ in the place of Ctrl+Break) do not end the process; hang-up and
// termination keep their default action and end it. A write to a closed
// pipe fails instead of ending the process.
#pragma once

namespace platform::console {

void IgnoreInterrupts();
// Puts the previous dispositions back.
void RestoreInterrupts();

// For a server that ends cleanly: from now on termination and interrupt
// (SIGTERM and SIGINT; on Windows the console's break, close and shut-down
// events) no longer end the process but set a flag that its loop reads. A
// wait in progress when one arrives is resumed, so the loop sees the flag
// at its next turn.
void WatchStopRequests();
bool StopRequested();

}  // namespace platform::console
