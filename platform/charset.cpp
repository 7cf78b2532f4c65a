/*
 * Shortens GBK text to a byte bound without splitting a two-byte character.
 */
#include "platform/charset.h"

namespace platform::charset {

std::string CutGbk(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < max_bytes) {
    const std::size_t width = IsGbkLeadByte(static_cast<unsigned char>(text[end])) ? 2 : 1;
    // With max_bytes 3 and a lead byte at index 2, end stops at 2.
    if (end + width > max_bytes) break;
    end += width;
  }
  text.resize(end);
  return text;
}

}  // namespace platform::charset
