/*
 * Turns a URL handler's command template into a command line: the template is cut at its
 * placeholder, then a space and the URL are appended.
 */
#include "platform/shell.h"

namespace platform::shell {

std::string HandlerCommandLine(std::string_view command, std::string_view url) {
  std::string text(command);
  std::size_t cut = text.find("\"%1\"");
  if (cut == std::string::npos) cut = text.find("%1");
  if (cut == std::string::npos) {
    // Without any %1, the earliest of these codes marks the cut.
    for (const char* code : {"%u", "%U", "%f", "%F"}) {
      std::size_t at = text.find(code);
      if (at != std::string::npos && (cut == std::string::npos || at < cut)) cut = at;
    }
  }
  if (cut != std::string::npos) text.resize(cut);
  text += ' ';
  text += url;
  return text;
}

}  // namespace platform::shell
