#include "platform/net_host.h"

#include <winsock2.h>

namespace platform::net {

void EnsureStarted();

std::optional<std::string> HostName() {
  EnsureStarted();
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    SetLastError(WSAGetLastError());
    return std::nullopt;
  }
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

}  // namespace platform::net
