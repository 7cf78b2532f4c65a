/*
 * Formats crash file paths and crash messages into fixed stack buffers with snprintf.
 */
#include "platform/crash_text.h"

#include <cstdio>

namespace platform::crash {

bool FormatCrashPath(char* out, std::size_t size, const char* directory, int version, const Stamp& stamp,
                     char digit) {
  const int n = std::snprintf(out, size, "%szelt-%04d%02d%02d-%02d%02d%02d[%d]-%c.dmp", directory, stamp.year,
                              stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second, version, digit);
  // snprintf returns the length it wanted, so a count at or above size means the path was cut
  // short and is refused.
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

std::string MessageText(const std::string& directory, const std::string& file_name, unsigned code,
                        const void* address) {
  // A directory or file name too long for these 8192 bytes is truncated, never overrun.
  char text[8192];
  std::snprintf(text, sizeof text, kMessageFormat, directory.c_str(), file_name.c_str(), code, address);
  return text;
}

std::string ShortMessageText(unsigned code, const void* address) {
  char text[128];
  std::snprintf(text, sizeof text, kShortFormat, code, address);
  return text;
}

}  // namespace platform::crash
