/*
 * Splits a command line into words at unquoted blanks; double quotes toggle quoting and are
 * dropped.
 */
#include "platform/process.h"

namespace platform::process {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // Marking the word started keeps "" as an empty word.
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(current);
      current.clear();
      in_word = false;
    } else {
      current.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(current);
  return words;
}

}  // namespace platform::process
