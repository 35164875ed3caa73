#pragma once

#include <string>
#include <vector>

namespace cli {

// True when `word` names a subcommand (search, get, playlist, check).
bool isCommand(const std::string &word);

// Runs the subcommand args[0] with the rest of `args`; returns the exit status: 0 every item
// succeeded, 1 at least one failed, 2 a usage error, 130 after an interrupt.
int run(const std::string &program, const std::vector<std::string> &args);

} // namespace cli
