// Files that hold secrets, such as a private signing key.
#pragma once

#include <string_view>

namespace platform::fs {

// Creates path, failing when anything exists there (a link included),
// readable and writable by its owner alone, and writes data into it durably.
bool WriteNewPrivateFile(std::string_view path, std::string_view data);

}  // namespace platform::fs
