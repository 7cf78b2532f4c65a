// Seeds: lists of the shapes the package builder writes.
#include <string>

#include "fuzz/support/seed_writer.h"

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  // Backslash separators, CRLF endings and a name with spaces on both sides.
  kestra::fuzz::WriteSeed(dir, "delete", "data\\old.dat\r\ngone.txt\r\n  spaced name.txt  \r\n");
  kestra::fuzz::WriteSeed(dir, "move", "data/sub/added.txt >> data\r\na.dat >> backup\\x\r\n");
  kestra::fuzz::WriteSeed(dir, "dots", "a/../b.dat\n./c.dat >> d/../e\n..\\x >> y\n");
  // The length 24 covers the whole literal except its terminator (8+1+4+1+6+1+2+1), so both
  // embedded NULs reach the seed.
  kestra::fuzz::WriteSeed(dir, "nul-bytes", std::string("keep.dat\0.old\nm >> d\0ir\n", 24));
  return 0;
}
