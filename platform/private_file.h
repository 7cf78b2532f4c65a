// Files that hold secrets, such as a private signing key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::fs {

// Creates path, failing when anything exists there (a link included),
// readable and writable by its owner alone, and writes data into it durably.
bool WriteNewPrivateFile(std::string_view path, std::string_view data);

enum class PrivateReadError {
  kNone,
  kCannotOpen,     // missing, unreadable or not a regular file
  kOthersCanUse,   // its group or other users may read or write it
  kTooLarge,       // longer than max_bytes
  kUnsupported,    // the system's permissions are not checked here (Windows)
};
// Reads a file that holds secrets, refusing one that anybody but its owner
// (and the administrator) may read or write: a secret others can read is no
// longer one. Checked on the opened file, so a rename in between cannot
// swap it.
PrivateReadError ReadPrivateFile(std::string_view path, std::size_t max_bytes, std::string& out);

}  // namespace platform::fs
