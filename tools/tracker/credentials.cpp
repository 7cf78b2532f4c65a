/*
 * Gathers the tracker's two passwords, first from a key=value credentials file that only its owner
 * may access, then from environment variables for any password the file left unset.
 * ParseCredentials checks the file's text line by line, and LoadCredentials runs the permission
 * check, the parse and the environment fill in that order. Every value from either source passes
 * ValueProblem, and the messages name a line, key or variable but never a value.
 */
#include "tools/tracker/credentials.h"

#include <cstdlib>

#include "platform/private_file.h"
#include "tools/tracker/limits.h"

namespace kestra::tracker {
namespace {

// A password from the environment obeys the file's rules.
std::string ValueProblem(std::string_view value) {
  // Returns an empty string for an acceptable value; otherwise it returns a phrase meant to follow
  // the key or variable name.
  if (value.empty()) return "is empty";
  if (value.size() > kMaxPasswordBytes) return "is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Tab counts as a control character here, while bytes from 0x80 upward pass.
    if (u < 0x20 || u == 0x7F) return "holds a control character";
  }
  return {};
}

}  // namespace

CredentialsResult ParseCredentials(std::string_view text) {
  if (text.size() > kMaxCredentialsFileBytes)
    return {std::nullopt, "longer than " + std::to_string(kMaxCredentialsFileBytes) + " bytes"};
  Credentials found;
  std::size_t number = 0;
  // A final line without a newline is still read, because find returns npos and the rest of the
  // text is taken.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank and comment lines are counted too, so the reported numbers match an editor's line
    // numbers.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = "line " + std::to_string(number);
    if (line.empty() || line.front() == '#') continue;
    // The key is compared exactly, without trimming, so "redis-password =x" is an unknown key. The
    // value starts after the first '=' and may itself contain '='.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return {std::nullopt, where + ": no \"key=value\""};
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    std::optional<std::string>* slot = nullptr;
    if (key == kRedisPasswordKey) slot = &found.redis_password;
    if (key == kPostgresPasswordKey) slot = &found.postgres_password;
    // The key is shown only when it is one of ours: an unknown "key" may be
    // a password pasted on a line of its own.
    if (slot == nullptr) return {std::nullopt, where + ": unknown key (known: redis-password, postgres-password)"};
    // A repeated key is refused rather than letting the later line win.
    if (slot->has_value()) return {std::nullopt, where + ": " + std::string(key) + " given twice"};
    if (const std::string problem = ValueProblem(value); !problem.empty())
      return {std::nullopt, where + ": the value of " + std::string(key) + " " + problem};
    *slot = std::string(value);
  }
  return {found, {}};
}

// The value is copied out of the environment block into a std::string.
std::optional<std::string> ProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A parse error is prefixed with the file path. A null environment function leaves only the file's
// values.
CredentialsResult LoadCredentials(const std::optional<std::string>& file, const EnvironmentLookup& environment) {
  Credentials result;
  if (file) {
    std::string text;
    switch (platform::fs::ReadPrivateFile(*file, kMaxCredentialsFileBytes, text)) {
      case platform::fs::PrivateReadError::kNone: break;
      case platform::fs::PrivateReadError::kCannotOpen:
        return {std::nullopt, *file + ": cannot be read as a regular file"};
      case platform::fs::PrivateReadError::kOthersCanUse:
        return {std::nullopt, *file + ": other users may read or write it; allow its owner alone (chmod 600 " +
                                  *file + ") and change the passwords it held"};
      case platform::fs::PrivateReadError::kTooLarge:
        return {std::nullopt, *file + ": longer than " + std::to_string(kMaxCredentialsFileBytes) + " bytes"};
      case platform::fs::PrivateReadError::kUnsupported:
        return {std::nullopt, *file + ": who may read it cannot be checked on this system"};
    }
    CredentialsResult parsed = ParseCredentials(text);
    if (!parsed.credentials) return {std::nullopt, *file + ": " + parsed.error};
    result = *parsed.credentials;
  }
  const struct {
    std::optional<std::string>* slot;
    const char* variable;
  } from_environment[] = {{&result.redis_password, kRedisPasswordVariable},
                          {&result.postgres_password, kPostgresPasswordVariable}};
  for (const auto& entry : from_environment) {
    // The environment is consulted only for slots the file did not fill, so a password from the
    // file always wins.
    if (entry.slot->has_value() || !environment) continue;
    std::optional<std::string> value = environment(entry.variable);
    if (!value || value->empty()) continue;  // an empty variable is an unset one
    if (const std::string problem = ValueProblem(*value); !problem.empty())
      return {std::nullopt, std::string(entry.variable) + " " + problem};
    *entry.slot = std::move(*value);
  }
  return {result, {}};
}

}  // namespace kestra::tracker
