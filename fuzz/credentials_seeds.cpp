// Seeds: credentials files as an operator writes them.
// fuzz-libs: kestra_trackerops
#include <string>

#include "fuzz/support/seed_writer.h"

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  using kestra::fuzz::WriteSeed;
  // A comment line, then both keys, one value holding a space and a second '=' after the first.
  WriteSeed(dir, "both", "# kestra-tracker\nredis-password=r3d!s-pass\npostgres-password=pg pass=1\n");
  WriteSeed(dir, "crlf", "postgres-password=abc\r\n\r\n# end\r\n");
  // The same key given twice, and a text with no '=' at all.
  WriteSeed(dir, "twice", "redis-password=a\nredis-password=b\n");
  WriteSeed(dir, "bare", "hunter2");
  return 0;
}
