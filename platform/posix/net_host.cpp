/*
 * Returns this machine's host name from gethostname; the last byte of the zeroed buffer always
 * stays a terminator, and a failure records the errno-derived error and yields nullopt.
 */
#include "platform/net_host.h"

#include <cerrno>
#include <unistd.h>

namespace platform::net {

std::optional<std::string> HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace platform::net
