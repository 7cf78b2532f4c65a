// The terminal a text frontend draws on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace platform::terminal {

// True when the stream is connected to a terminal.
bool IsTerminal(std::FILE* stream);
// Columns of the terminal behind the stream; 0 when unknown.
int Columns(std::FILE* stream);
// One line from the stream's descriptor, without its line end, read past the
// stream's buffer and lock (so a reader blocked here never holds up a flush
// of all streams at exit); bytes beyond max_bytes are dropped. nullopt at the
// end of the input.
std::optional<std::string> ReadLine(std::FILE* stream, std::size_t max_bytes);

// A window program (no console of its own) started from a console writes to
// and reads from that console: the standard streams that lead nowhere are
// connected to the parent's console, those already redirected (a file, a
// pipe) keep their target. Nothing happens where a program always has its
// streams (Linux) or when the parent has no console.
void UseParentConsole();

}  // namespace platform::terminal
