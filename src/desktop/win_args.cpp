#include "desktop/win_args.h"

namespace desktop::winargs {

std::string quoteArgument(std::string_view arg, Quote quote) {
  const bool quoted =
      quote == Quote::Always || arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (quoted) {
    out += '"';
  }
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each is doubled, and one more
    // escapes the quote itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote the run is doubled, so that it does not escape that quote.
  out.append(quoted ? 2 * backslashes : backslashes, '\\');
  if (quoted) {
    out += '"';
  }
  return out;
}

std::string commandLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const auto &arg : argv) {
    if (!line.empty()) {
      line += ' ';
    }
    line += quoteArgument(arg);
  }
  return line;
}

namespace {

bool isDriveRoot(std::string_view p) {
  return p.size() == 3 && p[1] == ':' && p[2] == '\\';
}

} // namespace

std::string windowsPath(std::string_view path) {
  std::string out(path);
  for (char &c : out) {
    if (c == '/') {
      c = '\\';
    }
  }
  while (out.size() > 1 && out.back() == '\\' && !isDriveRoot(out)) {
    out.pop_back();
  }
  return out;
}

std::string explorerArguments(std::string_view path, bool selectFile) {
  const std::string p = windowsPath(path);
  const std::string quoted = quoteArgument(p, isDriveRoot(p) ? Quote::IfNeeded : Quote::Always);
  return selectFile ? "/select," + quoted : quoted;
}

} // namespace desktop::winargs
