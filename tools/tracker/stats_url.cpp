#include "tools/tracker/stats_url.h"

namespace kestra::tracker {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Letters, digits, '_', '-' and '.', 1 to max bytes: what our names need,
// and nothing that libpq or a log line could read as more.
bool IsName(std::string_view s, std::size_t max) {
  // Empty and over-long names are refused before the loop, so a name has 1 to max bytes.
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!IsNameChar(c)) return false;
  return true;
}

bool IsHost(std::string_view s) {
  // On top of IsName, a host has no '_', no leading '-' or '.', no trailing '-' and no empty
  // label: "db-1.local" passes, while "-db" and "a..b" fail.
  if (!IsName(s, kMaxHostName) || s.front() == '-' || s.front() == '.' || s.back() == '-') return false;
  for (char c : s)
    if (c == '_') return false;
  return s.find("..") == std::string_view::npos;
}

bool ParsePortNumber(std::string_view s, std::uint16_t& port) {
  // Decimal without leading zeros: one port, one way to write it.
  if (s.empty() || s.size() > 5 || s.front() == '0') return false;
  // At most five digits keep n under 100000, so the uint32 never overflows before the range check:
  // "65536" is read whole and then refused by it.
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  port = static_cast<std::uint16_t>(n);
  return true;
}

UrlProblem Malformed(std::string& why, const char* what) {
  // The reason gives the expected form and names only the part that failed, never the URL text.
  why = std::string("expected postgresql://[USER@]HOST:PORT/DBNAME: ") + what;
  return UrlProblem::kMalformed;
}

}  // namespace

UrlProblem ParsePostgresUrl(std::string_view url, PostgresTarget& target, std::string& why) {
  target = {};
  if (!url.starts_with(kPostgresScheme)) return Malformed(why, "another scheme");
  if (url.size() > kMaxDatabaseUrl) return Malformed(why, "too long");
  const std::string_view rest = url.substr(kPostgresScheme.size());
  // Only the first '/' ends the authority. With none, the authority is the whole rest (substr to
  // npos), so the password check below still sees it.
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // The password check comes first: whatever else is wrong, a URL with a
  // secret in it is refused as such.
  const std::size_t at = authority.rfind('@');
  // Anything before the last '@' that holds ':' is taken as USER:PASSWORD: "u:p@h:5432/db" gives
  // kPassword.
  if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) {
    why = "a password in the URL is refused: passwords never go on the command line; give it in the tracker's "
          "credentials, PGPASSWORD or a password file (PGPASSFILE)";
    return UrlProblem::kPassword;
  }
  if (slash == std::string_view::npos) return Malformed(why, "no database name");
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (!IsName(user, kMaxDatabaseName)) return Malformed(why, "bad user name");
    target.user = std::string(user);
    host_port = authority.substr(at + 1);
  }
  // The last ':' splits host from port; a host cannot hold ':' anyway, since IsHost refuses it.
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return Malformed(why, "no port");
  const std::string_view host = host_port.substr(0, colon);
  if (!IsHost(host)) return Malformed(why, "bad host");
  if (!ParsePortNumber(host_port.substr(colon + 1), target.port)) return Malformed(why, "bad port");
  target.host = std::string(host);
  // Everything after the first '/' is the name, so "db?sslmode=x" or "db/x" fails IsName.
  const std::string_view dbname = rest.substr(slash + 1);
  if (!IsName(dbname, kMaxDatabaseName)) return Malformed(why, "bad database name (no options after it)");
  target.dbname = std::string(dbname);
  // The reason is cleared on success, so the caller sees no stale one.
  why.clear();
  return UrlProblem::kNone;
}

std::string PostgresUrl(const PostgresTarget& target) {
  // The user and its '@' are left out when empty. The port prints in decimal without leading
  // zeros, the only form ParsePortNumber accepts, so a parsed target prints back as the URL it
  // came from.
  return std::string(kPostgresScheme) + (target.user.empty() ? "" : target.user + "@") + target.host + ":" +
         std::to_string(target.port) + "/" + target.dbname;
}

}  // namespace kestra::tracker
