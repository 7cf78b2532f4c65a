// Seeds: every section with file names the system really carries, and a
// few hostile ones.
// fuzz-libs: kestra_stats
#include <string>

#include "fuzz/support/seed_writer.h"

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  const std::string sep(1, '\0');
  kestra::fuzz::WriteSeed(dir, "all_sections",
                          std::string(1, '\xff') + "data\\a.pak" + sep + "readme.txt" + sep + "\x01" + sep +
                              "下载器版本" + sep + "27233" + sep + "用户ID" + sep + "42");
  kestra::fuzz::WriteSeed(dir, "hostile_names",
                          std::string(1, '\x01') + "]\n[x]\n" + sep + std::string(300, '\\') + sep + "\x81\x5C\x81\x5C" +
                              sep + "\x01" + sep + "" + sep + "" + sep + "[" + sep + "]\n");
  return 0;
}
