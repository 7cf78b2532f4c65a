// Re-signing the current patch list with a new expiry, nothing rebuilt: a
// daily timer keeps a short validity, which bounds how long an older list
// can be played back to players.
#pragma once

#include <cstdint>
#include <string>

#include "shared/signing/crypto.h"
#include "tools/release/publish.h"

namespace kestra::release {

struct RefreshOptions {
  std::string www_root;
  std::string list_path = kDefaultListPath;  // inside www_root
  std::optional<signing::PrivateKey> key;
  std::int64_t valid_for_ms = kDefaultValidForMs;
};

struct RefreshResult {
  std::string manifest_path;
  std::int64_t expires_ms = 0;
};

// The list's manifest, signed by the same key and still naming the list's
// bytes, written again with the publication time now and the new expiry;
// everything it names keeps the size and digest it was signed with. Then
// the root is read back as players' programs read it (self_check.h); when
// that refuses, the manifest is put back. False with one line.
bool Refresh(const RefreshOptions& options, RefreshResult& result, std::string& error);

}  // namespace kestra::release
