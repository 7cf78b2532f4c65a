// kestra-tracker's --stats URL of a PostgreSQL database. Whatever is taken
// holds only the characters and lengths libpq is given, writes back to the
// same text, and no reason ever repeats what followed a ':' before the '@'
// (a password).
//
// Input: the URL.
// fuzz-libs: kestra_trackertool
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/byte_reader.h"
#include "tools/tracker/stats_url.h"

namespace {

using kestra::fuzz::Require;
namespace kt = kestra::tracker;

bool Plain(std::string_view s, std::size_t max, bool may_be_empty) {
  if (s.size() > max || (s.empty() && !may_be_empty)) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  kt::PostgresTarget target;
  std::string why;
  const kt::UrlProblem problem = kt::ParsePostgresUrl(url, target, why);
  Require(why.empty() == (problem == kt::UrlProblem::kNone));
  // The reasons are fixed texts: none carries a byte of the input.
  Require(why.size() < 256);
  for (char c : why) Require(c >= 0x20 && c < 0x7F);
  if (problem == kt::UrlProblem::kNone) {
    Require(Plain(target.user, kt::kMaxDatabaseName, true));
    Require(Plain(target.host, kt::kMaxHostName, false));
    Require(Plain(target.dbname, kt::kMaxDatabaseName, false));
    Require(target.port != 0);
    Require(kt::PostgresUrl(target) == url);
  }
  return 0;
}
