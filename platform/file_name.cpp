/*
 * Builds a file name's comparison key: it splits at either separator, trims each part, drops empty
 * and "." parts, lowers ASCII letters outside GBK characters and joins the parts with a backslash;
 * Same compares two keys.
 */
#include "platform/file_name.h"

#include "platform/charset.h"

namespace platform::file_name {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A part without the dots and spaces Windows drops from its end; "." and
// ".." are names of their own and keep theirs.
std::string_view Trimmed(std::string_view part) {
  if (part == "." || part == "..") return part;
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
  return part;
}

void AppendLowered(std::string& key, std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    // A lead byte takes its next byte along unchanged, so a trail byte in A-Z keeps its case; a
    // lead byte ending the part falls through and is copied as is.
    if (charset::IsGbkLeadByte(c) && i + 1 < part.size()) {
      key.push_back(part[i]);
      key.push_back(part[++i]);
      continue;
    }
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : part[i]);
  }
}

}  // namespace

std::string Key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  std::size_t begin = 0;
  // Running at begin == size gives a name ending in a separator one last empty part, which is
  // skipped.
  while (begin <= name.size()) {
    std::size_t end = begin;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::string_view part = Trimmed(name.substr(begin, end - begin));
    // Trimming can empty a part: "a/ . /b" gives the key "a\b".
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back('\\');
      AppendLowered(key, part);
    }
    begin = end + 1;
  }
  return key;
}

bool Same(std::string_view a, std::string_view b) { return Key(a) == Key(b); }

bool IsDotsOnly(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace platform::file_name
