#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct Options {
  bool headless = false;
  std::int64_t port = 0;
};

enum class ParseOutcome { Run, Help, Version, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Run;
  Options options;
  std::string message; // the parser's complaint for ParseOutcome::Error
};

// Go-style flags: "-x" or "--x", "-port=N" or "-port N", "-headless" or "-headless=false";
// parsing stops at "--". Any other argument that is not a flag is an error (the commands are
// recognised before this parser runs).
ParseResult parseOptions(const std::vector<std::string> &args);

// One line per option with its help text, then the commands.
std::string usageText(const std::string &program);

// What -version prints: the program's name and the project's version, one line.
std::string versionText();

} // namespace app
