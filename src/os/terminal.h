#pragma once

#include <optional>
#include <string>

#include "os/stop.h"

// The terminal the command line talks to: whether a standard stream is one, how wide it is,
// and the console set-up that lets UTF-8 and escape sequences through on Windows.
namespace os {

enum class StdStream { In, Out, Err };

// Sets the standard streams up for the program's output, once at start, before anything is
// written: on a Windows console UTF-8 in both directions and escape sequences on output
// (restored when the process exits normally); standard output and error in binary mode there,
// so a line ends in "\n" alone whether it goes to a console, a file or a pipe. Nothing to do
// on POSIX systems.
void prepareConsole();

// True when the stream is a terminal that takes the escape sequences the program writes (a
// Windows console that refused them counts as none, and gets plain lines).
bool isTerminal(StdStream s);

// Columns of the terminal on standard error, else on standard output; 0 when neither is a
// terminal or its width is unknown.
int terminalColumns();

// One line of standard input without its line end, as UTF-8 (typed text on a Windows console
// arrives as UTF-16 and is converted). nullopt at the end of the input, on a read error, and,
// when standard input is a terminal, as soon as `stop` is requested while waiting (Ctrl-C at
// a prompt ends the wait).
std::optional<std::string> readLine(os::StopToken stop = {});

} // namespace os
