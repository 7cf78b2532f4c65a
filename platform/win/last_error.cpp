#include "platform/last_error.h"

#include <windows.h>

namespace platform {

// The log lines' numbering is the system's own here.
int LastErrorCode() { return static_cast<int>(GetLastError()); }

}  // namespace platform
