// The tracker's credentials file: hostile text, and what it accepts read
// back as written.
// fuzz-libs: kestra_trackerops
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/byte_reader.h"
#include "tools/tracker/credentials.h"
#include "tools/tracker/limits.h"

namespace {

// Holds each accepted password to this rule: non-empty, at most kMaxPasswordBytes, and no control
// byte.
bool Plain(const std::string& value) {
  if (value.empty() || value.size() > kestra::tracker::kMaxPasswordBytes) return false;
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestra::fuzz::Require;
  namespace kt = kestra::tracker;
  const kt::CredentialsResult r = kt::ParseCredentials(kestra::fuzz::AsText(data, size));
  // Exactly one of credentials and error is set.
  Require(r.credentials.has_value() == r.error.empty());
  if (!r.credentials) return 0;
  // Any accepted file must be within the credentials size bound.
  Require(size <= kt::kMaxCredentialsFileBytes);
  std::string written;
  // Writes each present password as a key=value line. An absent one is left out.
  for (const auto& [key, value] : {std::pair{kt::kRedisPasswordKey, r.credentials->redis_password},
                                   std::pair{kt::kPostgresPasswordKey, r.credentials->postgres_password}}) {
    if (!value) continue;
    Require(Plain(*value));
    written.append(key).append("=").append(*value).append("\n");
  }
  const kt::CredentialsResult again = kt::ParseCredentials(written);
  // The written text must parse again to equal credentials, so what is accepted round-trips.
  Require(again.credentials && *again.credentials == *r.credentials);
  return 0;
}
