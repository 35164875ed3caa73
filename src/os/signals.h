#pragma once

#include <functional>
#include <optional>

// The requests to end the process that arrive from outside: Ctrl-C, termination, a closed
// terminal or console. They are caught and turned into one notification that a thread of
// the program waits for, so the program can stop its work and end in order.
namespace os {

// Catches the stop requests: interrupt (SIGINT; Ctrl-C and Ctrl-Break on a Windows console),
// terminate (SIGTERM; the console window closing, log-off and shutdown on Windows) and
// hang-up (SIGHUP). With `secondEndsWith`, a request that arrives after the first ends the
// process at once with that status; without it, later requests only repeat the first.
// Call once, before any thread that waits. Returns false when nothing could be caught (the
// defaults then stay in force).
bool catchStopRequests(std::optional<int> secondEndsWith = std::nullopt);

// Blocks until a stop request has arrived; from then on every call returns at once. Blocks
// for ever when none can arrive (nothing was caught).
void waitForStopRequest();

// Runs `then` on a thread of its own, named `threadName` (a literal), once a stop request has
// arrived; the thread is never joined. For after catchStopRequests succeeded.
void onStopRequest(const char *threadName, std::function<void()> then);

// True once a hang-up arrived (SIGHUP; the console window closing, log-off or shutdown on
// Windows): the terminal is gone, so nothing is worth drawing on it. Safe from any thread.
bool terminalHungUp();

// Writing to a pipe whose reader has gone fails with EPIPE instead of ending the process
// (nothing to do where no signal is sent for it).
void ignoreBrokenPipes();

} // namespace os
