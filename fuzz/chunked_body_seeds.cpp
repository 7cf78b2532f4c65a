// Seeds: the chunked framings servers send (sizes as nginx writes them,
// extensions, trailer fields, bare LF line ends) under both readers' rules.
// The first three bytes of each seed are the target's rules, body bound and
// read size.
#include <cstdio>
#include <string>

#include "fuzz/support/seed_writer.h"

namespace {

std::string Chunked(const std::string& body, std::size_t piece, const std::string& line_end) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + line_end + part + line_end;
  }
  return out + "0" + line_end;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  const std::string text = "maintenance notice\r\nline two\r\nand a third, longer line of the notice\r\n";
  // Rules byte: 1 tolerant, 2 trailer, 4 eight digits at most.
  const std::string core = "\x07\x10\x05", updater = std::string("\x00\x10\x07", 3);
  auto seed = [&](const char* name, const std::string& rules, const std::string& body) {
    kestra::fuzz::WriteSeed(dir, name, rules + body);
  };
  seed("nginx", core, Chunked(text, 16, "\r\n") + "\r\n");
  seed("nginx_exact", updater, Chunked(text, 16, "\r\n") + "\r\n");
  seed("bare_lf", core, Chunked(text, 7, "\n") + "\n");
  seed("extensions_trailer", core, "A;name=value\r\n0123456789\r\n 5 ;x\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n");
  seed("leading_zeros", updater, "0000000a\r\n0123456789\r\n00\r\n");
  seed("one_chunk", updater, Chunked(text, text.size(), "\r\n"));
  seed("cut", core, Chunked(text, 16, "\r\n").substr(0, 40));
  return 0;
}
