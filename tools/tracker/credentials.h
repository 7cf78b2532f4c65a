// The passwords kestra-tracker gives its Redis store and its PostgreSQL
// statistics database. They never come from the command line, where every
// user of the host can read them (ps, /proc): they come from a file only its
// owner may read and write (--credentials FILE), one "key=value" a line:
//
//   # comments and blank lines are allowed
//   redis-password=...
//   postgres-password=...
//
// or from the environment (KESTRA_TRACKER_REDIS_PASSWORD,
// KESTRA_TRACKER_POSTGRES_PASSWORD; set but empty counts as unset). A
// password the file names wins over the environment's. The value is everything after the first "=" up to the
// line's end (a CR before it is dropped), spaces included.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestra::tracker {

inline constexpr std::string_view kRedisPasswordKey = "redis-password";
inline constexpr std::string_view kPostgresPasswordKey = "postgres-password";
inline constexpr const char* kRedisPasswordVariable = "KESTRA_TRACKER_REDIS_PASSWORD";
inline constexpr const char* kPostgresPasswordVariable = "KESTRA_TRACKER_POSTGRES_PASSWORD";

struct Credentials {
  std::optional<std::string> redis_password;
  std::optional<std::string> postgres_password;
  bool operator==(const Credentials&) const = default;
};

// Errors name the line and the key, never a value.
struct CredentialsResult {
  std::optional<Credentials> credentials;  // nullopt on error
  std::string error;
};

// The text of a credentials file. Refused: an unknown or repeated key, a
// line without "=", an empty value or one longer than kMaxPasswordBytes, a
// value with a control character, a text longer than
// kMaxCredentialsFileBytes.
CredentialsResult ParseCredentials(std::string_view text);

// Looks a variable of the environment up; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
std::optional<std::string> ProcessEnvironment(const char* name);

// The passwords from the file (when a path is given) and the environment.
// The file must be a regular file that neither its group nor other users
// may read or write.
CredentialsResult LoadCredentials(const std::optional<std::string>& file, const EnvironmentLookup& environment);

}  // namespace kestra::tracker
