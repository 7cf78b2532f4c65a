// How the players' file system compares file names, written once for every
// place that compares them (package sections, delete and move lists, the
// installation's journal, seeds, the package builder):
//
// - "\\" and "/" are one separator; empty and "." parts do not count;
// - a part's trailing dots and spaces are dropped, as Windows drops them
//   ("a.bin." and "a.bin " are "a.bin");
// - ASCII letters have no case; the trail byte of a GBK character keeps its
//   case (0x41..0x5A are trail bytes too).
//
// ".." stays as it is: resolving it is the caller's business, and a part
// made only of dots and spaces other than "." and ".." names nothing a
// player's disk can hold (IsDotsOnly).
#pragma once

#include <string>
#include <string_view>

namespace platform::file_name {

// The name as that file system sees it: its parts joined by "\\".
std::string Key(std::string_view name);

// Two names of one file.
bool Same(std::string_view a, std::string_view b);

// A part made only of dots and spaces that is neither "." nor "..": Windows
// drops its trailing dots and spaces, and what is left is not its name.
bool IsDotsOnly(std::string_view part);

}  // namespace platform::file_name
