// Seeds: --stats URLs of the forms the tracker takes and of those it refuses.
#include <string>

#include "fuzz/support/seed_writer.h"

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  kestra::fuzz::WriteSeed(dir, "user_ip", "postgresql://kestra@127.0.0.1:5432/stats");
  kestra::fuzz::WriteSeed(dir, "name", "postgresql://db.example-1.internal:6543/tracker_stats");
  kestra::fuzz::WriteSeed(dir, "password", "postgresql://kestra:secret@127.0.0.1:5432/stats");
  kestra::fuzz::WriteSeed(dir, "options", "postgresql://h:5432/d?sslmode=disable");
  kestra::fuzz::WriteSeed(dir, "ipv6", "postgresql://[::1]:5432/d");
  return 0;
}
