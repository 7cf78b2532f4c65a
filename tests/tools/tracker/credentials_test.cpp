// The passwords of the store and the statistics database: the file's text
// case by case, the file's permissions, and the environment beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/tracker/credentials.h"
#include "tools/tracker/limits.h"

namespace {

namespace kt = kestra::tracker;
using kestra::test::TempDir;
using Password = std::optional<std::string>;

// Each case gives ParseCredentials the text alone, with no file and no environment. An accepted
// case compares both passwords, and a refused one looks for part of its message in the error.
TEST(TrackerCredentials, FileTextCaseByCase) {
  // A value of exactly kMaxPasswordBytes is accepted, while the "value too long" case adds one
  // more 'p' and is refused, so the limit includes its own length.
  const std::string longest(kt::kMaxPasswordBytes, 'p');
  struct Case {
    const char* name;
    std::string text;
    Password redis;
    Password postgres;
    const char* error;  // a part of the message; empty when accepted
  } cases[] = {
      {"both", "redis-password=r3d!s\npostgres-password=pg pass\n", "r3d!s", "pg pass", ""},
      {"one, CRLF and no last line end", "# ours\r\n\r\npostgres-password=a=b\r", std::nullopt, "a=b", ""},
      {"nothing but comments", "# nothing yet\n\n", std::nullopt, std::nullopt, ""},
      {"empty file", "", std::nullopt, std::nullopt, ""},
      {"spaces kept", "redis-password= x \n", " x ", std::nullopt, ""},
      {"longest value", "redis-password=" + longest + "\n", longest, std::nullopt, ""},
      {"value too long", "redis-password=" + longest + "p\n", std::nullopt, std::nullopt,
       "line 1: the value of redis-password is longer than"},
      {"empty value", "redis-password=\n", std::nullopt, std::nullopt, "line 1: the value of redis-password is empty"},
      {"control character", "\nredis-password=a\tb\n", std::nullopt, std::nullopt,
       "line 2: the value of redis-password holds a control character"},
      {"twice", "redis-password=a\nredis-password=b\n", std::nullopt, std::nullopt, "line 2: redis-password given twice"},
      {"unknown key", "mysql-password=a\n", std::nullopt, std::nullopt, "line 1: unknown key"},
      {"key with blanks", "redis-password =a\n", std::nullopt, std::nullopt, "line 1: unknown key"},
      {"a bare password", "hunter2\n", std::nullopt, std::nullopt, "line 1: no \"key=value\""},
      {"text too long", std::string(kt::kMaxCredentialsFileBytes + 1, '#'), std::nullopt, std::nullopt, "longer than"},
  };
  for (const Case& c : cases) {
    const kt::CredentialsResult r = kt::ParseCredentials(c.text);
    // An empty expected message marks an accepted case, so its first byte picks the branch.
    if (*c.error == '\0') {
      // ASSERT ends the test here because dereferencing credentials below would be invalid when
      // parsing failed. The printed error tells why it was refused.
      ASSERT_TRUE(r.credentials) << c.name << ": " << r.error;
      EXPECT_EQ(r.credentials->redis_password, c.redis) << c.name;
      EXPECT_EQ(r.credentials->postgres_password, c.postgres) << c.name;
    } else {
      EXPECT_FALSE(r.credentials) << c.name;
      // Only a part is searched for, so a message may go on past it, for example with the limit
      // after "longer than".
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
      // A message never shows what may be a password.
      for (const char* secret : {"hunter2", "a\tb", "pppp"}) EXPECT_EQ(r.error.find(secret), std::string::npos) << c.name;
    }
  }
}

// Stands in for the process environment when LoadCredentials is called. The map is captured by
// value, so the lookup outlives the argument, and a name missing from the map reads as unset.
kt::EnvironmentLookup Environment(std::map<std::string, std::string> values) {
  return [values](const char* name) -> Password {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Any group or others bit, read or write, makes the file refused, and the message names the chmod
// command to run. Owner read alone or owner read-write is accepted.
TEST(TrackerCredentials, FileMustBeTheOwnersAlone) {
  namespace fs = std::filesystem;
  using P = fs::perms;
  TempDir dir;
  struct Case {
    const char* name;
    fs::perms mode;
    bool accepted;
  } cases[] = {
      {"owner read-write", P::owner_read | P::owner_write, true},
      {"owner read-only", P::owner_read, true},
      {"group may read", P::owner_read | P::owner_write | P::group_read, false},
      {"others may read", P::owner_read | P::others_read, false},
      {"group may write", P::owner_read | P::group_write, false},
      {"others may write", P::owner_read | P::others_write, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "credentials";
    // The file is written again each round because the previous round removed it. The mode under
    // test is applied only after writing.
    dir.Write("credentials", "redis-password=from-file\n");
    fs::permissions(path, c.mode);
    // The environment is empty, so an accepted case's redis password can only come from the file.
    const kt::CredentialsResult r = kt::LoadCredentials(path, Environment({}));
    EXPECT_EQ(r.credentials.has_value(), c.accepted) << c.name << ": " << r.error;
    if (c.accepted) {
      EXPECT_EQ(r.credentials->redis_password, Password("from-file")) << c.name;
    } else {
      EXPECT_NE(r.error.find("other users may read or write it"), std::string::npos) << c.name << ": " << r.error;
      EXPECT_NE(r.error.find("chmod 600 " + path), std::string::npos) << r.error;
    }
    // Full owner rights are restored before removal, whatever mode was just tested, so the next
    // round starts from no file.
    fs::permissions(path, P::owner_all);
    fs::remove(path);
  }
  // Missing, a directory, or a bad line: refused with the file's name.
  for (const std::string& path : {dir / "missing", dir.path()}) {
    // A missing path and a directory both give "cannot be read", prefixed with the path.
    const kt::CredentialsResult r = kt::LoadCredentials(path, Environment({}));
    EXPECT_FALSE(r.credentials) << path;
    EXPECT_NE(r.error.find(path + ": cannot be read"), std::string::npos) << r.error;
  }
  // The file is one byte over kMaxCredentialsFileBytes and gets owner-only permissions first, so
  // only its size can be the reason it is refused.
  dir.Write("large", std::string(kt::kMaxCredentialsFileBytes + 1, '#'));
  fs::permissions(dir / "large", P::owner_read | P::owner_write);
  const kt::CredentialsResult large = kt::LoadCredentials(dir / "large", Environment({}));
  EXPECT_FALSE(large.credentials);
  // The expected text is exact: the path, then the limit in bytes, with no line number.
  EXPECT_EQ(large.error, dir / "large" + ": longer than " + std::to_string(kt::kMaxCredentialsFileBytes) + " bytes");
  dir.Write("bad", "redis-password=a\nredis-password=b\n");
  fs::permissions(dir / "bad", P::owner_read | P::owner_write);
  const kt::CredentialsResult bad = kt::LoadCredentials(dir / "bad", Environment({}));
  EXPECT_FALSE(bad.credentials);
  // The message is the parser's own text, prefixed with the path and ": ".
  EXPECT_EQ(bad.error, dir / "bad" + ": line 2: redis-password given twice");
}

// The file path is optional, and each password can also come from its own variable. Where both
// name a password, the file's value is kept, while a variable fills the one the file leaves out.
TEST(TrackerCredentials, EnvironmentBesideTheFile) {
  TempDir dir;
  dir.Write("credentials", "redis-password=from-file\n");
  std::filesystem::permissions(dir / "credentials",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::map<std::string, std::string> both = {{kt::kRedisPasswordVariable, "redis-env"},
                                                   {kt::kPostgresPasswordVariable, "pg-env"}};
  struct Case {
    const char* name;
    bool with_file;
    std::map<std::string, std::string> environment;
    Password redis;
    Password postgres;
    bool accepted;
  } cases[] = {
      {"environment alone", false, both, "redis-env", "pg-env", true},
      {"the file wins where it names one", true, both, "from-file", "pg-env", true},
      {"neither", false, {}, std::nullopt, std::nullopt, true},
      {"empty variable is unset", false, {{kt::kRedisPasswordVariable, ""}}, std::nullopt, std::nullopt, true},
      {"control character refused", false, {{kt::kPostgresPasswordVariable, "a\nb"}}, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const kt::CredentialsResult r =
        kt::LoadCredentials(c.with_file ? Password(dir / "credentials") : std::nullopt, Environment(c.environment));
    // ASSERT keeps a wrong acceptance or refusal from reaching the dereferences below.
    ASSERT_EQ(r.credentials.has_value(), c.accepted) << c.name << ": " << r.error;
    if (!c.accepted) {
      // The refused case's message names the variable and never the value it held.
      EXPECT_EQ(r.error, std::string(kt::kPostgresPasswordVariable) + " holds a control character");
      continue;
    }
    EXPECT_EQ(r.credentials->redis_password, c.redis) << c.name;
    EXPECT_EQ(r.credentials->postgres_password, c.postgres) << c.name;
  }
}

}  // namespace
