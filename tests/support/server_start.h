// Waiting for a server process the test just started: it answers on its
// loopback port, or it ended, or it stayed silent for the whole time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/process.h"

namespace kestra::test {

// A loopback TCP port that was free a moment ago: for a server the test is
// about to start, or for an address where nothing listens.
std::uint16_t FreeLoopbackPort();

// Tries try_start on fresh free ports a few times (another process may take
// a port between the probe and the server's bind); false with the last
// reason in why when no attempt started the server.
bool StartOnAFreePort(const std::function<bool(std::uint16_t port, std::string& why)>& try_start, std::string& why);

enum class ServerStart { kAnswered, kEnded, kSilent };

// ready (when given) must hold before a connection counts: a connection
// alone may reach whoever else held the port.
ServerStart WaitForServer(platform::process::Pid pid, std::uint16_t port, int timeout_ms, const std::function<bool()>& ready = {});

}  // namespace kestra::test
