// The address of a PostgreSQL statistics database on kestra-tracker's command
// line: "postgresql://[USER@]HOST:PORT/DBNAME". A password never goes on a
// command line (every user of the host can read it there): it comes from the
// tracker's credentials or libpq's PGPASSWORD / PGPASSFILE, and a URL that
// carries one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestra::tracker {

inline constexpr std::string_view kPostgresScheme = "postgresql://";
// Bounds of what the URL may hold: PostgreSQL's names are at most 63 bytes,
// host names 253.
inline constexpr std::size_t kMaxDatabaseUrl = 512;
inline constexpr std::size_t kMaxDatabaseName = 63;
inline constexpr std::size_t kMaxHostName = 253;

struct PostgresTarget {
  std::string user;  // empty: libpq's default (PGUSER, else the login name)
  std::string host;  // a host name or a dotted IPv4 address
  std::uint16_t port = 0;
  std::string dbname;
};

enum class UrlProblem { kNone, kPassword, kMalformed };

// kNone with target filled, or the problem with why set. The reason never
// repeats the URL's text, which may hold a secret.
UrlProblem ParsePostgresUrl(std::string_view url, PostgresTarget& target, std::string& why);

// "postgresql://USER@HOST:PORT/DBNAME" again (for messages and tests).
std::string PostgresUrl(const PostgresTarget& target);

}  // namespace kestra::tracker
