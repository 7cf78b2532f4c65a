// Waiting for a server process the test just started: it answers on its
// loopback port, or it ended, or it stayed silent for the whole time.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/process.h"

namespace kestra::test {

// A loopback TCP port that was free a moment ago: for a server the test is
// about to start, or for an address where nothing listens.
std::uint16_t FreeLoopbackPort();

enum class ServerStart { kAnswered, kEnded, kSilent };

// ready (when given) must hold before a connection counts: a connection
// alone may reach whoever else held the port.
ServerStart WaitForServer(platform::process::Pid pid, std::uint16_t port, int timeout_ms, const std::function<bool()>& ready = {});

}  // namespace kestra::test
