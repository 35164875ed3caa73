/*
 * Runs one subcommand and works out the process's exit status; it also holds the option parser and
 * the output helpers the subcommands share. run builds the Context, connects stop requests to it
 * and passes the remaining arguments to the chosen command. Output written through writeOut
 * records its first failure in a process-wide variable, which outputStatus reads once the command
 * has returned. An interrupt takes precedence over both the command's status and an output error.
 */
#include "cli/cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "os/signals.h"
#include "os/terminal.h"
#include "util/json.h"
#include "util/text.h"

namespace cli {
namespace {

// The first stop request (Ctrl-C and the like) becomes a stop of the command's work; the
// second ends the process at once.
void catchInterrupts(Context &ctx) {
  // A closed pipe (`| head`) ends output quietly rather than killing the process mid-write.
  os::ignoreBrokenPipes();
  if (!os::catchStopRequests(kInterrupted)) {
    return;
  }
  os::onStopRequest("cli-interrupt", [&ctx] { ctx.interrupt(); });
}

// errno of the first failed write to standard output, 0 while every write went through.
std::atomic<int> outputError{0};

void noteOutputError() {
  int expected = 0;
  // The exchange succeeds only while the value is still 0, so later failures do not hide the first
  // cause. A failure without an errno is stored as EIO, since 0 stands for success.
  outputError.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
}

// The exit status after the output: kFailed with a message when some of it was lost, the
// shell's SIGPIPE status (quietly) when its reader went away, else `status`.
int outputStatus(const std::string &program, int status) {
  // Cleared so that a value left by some earlier call is not taken for the cause of this failure.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    noteOutputError();
  }
  const int error = outputError.load();
  if (error == 0) {
    return status;
  }
  if (error == EPIPE) {
    return kBrokenPipe;
  }
  std::cerr << program << ": cannot write the output: " << std::strerror(error) << "\n";
  return kFailed;
}

std::vector<std::string> split(const std::string &names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The comparison includes equality so that a trailing comma yields a final empty name: "a,"
  // gives "a" and "". "-p,--platform" gives its two names.
  while (start <= names.size()) {
    const std::size_t comma = names.find(',', start);
    out.push_back(
        names.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

} // namespace

Context::Context(std::string program) : program_(std::move(program)) {
  stderrTty_ = os::isTerminal(os::StdStream::Err);
  stdoutTty_ = os::isTerminal(os::StdStream::Out);
  stdinTty_ = os::isTerminal(os::StdStream::In);
  const char *noColour = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string counts as not set.
  colourAllowed_ = noColour == nullptr || *noColour == '\0';
  const char *term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") {
    colourAllowed_ = false;
    dumb_ = true;
  }
}

bool Context::cursorMoves() const {
  // The hang-up is asked for on each call because it can happen while the command runs.
  return stderrTty_ && !dumb_ && !os::terminalHungUp();
}

int Context::columns() const {
  if (const int width = os::terminalColumns(); width > 0) {
    return width;
  }
  if (const char *c = std::getenv("COLUMNS")) {
    // A COLUMNS value outside 20 to 1000, or one that is not a plain number, is ignored and the
    // width falls back to 80.
    if (auto n = parseInteger(c, 20, 1000)) {
      return static_cast<int>(*n);
    }
  }
  return 80;
}

std::string Context::paint(const std::string &text, const audio_check::Report &r) const {
  // False asks about standard output, where the badge is written; piped output stays free of
  // escape codes.
  if (!colour(false)) {
    return text;
  }
  const char *code = "31"; // failed: red
  switch (r.verdict) {
  case audio_check::Verdict::Genuine:
    code = "32";
    break;
  case audio_check::Verdict::Transcoded:
    code = "1;31";
    break;
  case audio_check::Verdict::Uncertain:
    code = "33";
    break;
  case audio_check::Verdict::Failed:
    break;
  }
  return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

ArgParser::ArgParser(std::string command, std::string synopsis, std::string about)
    : command_(std::move(command)), synopsis_(std::move(synopsis)), about_(std::move(about)) {}

void ArgParser::flag(const std::string &names, const std::string &help, bool *out) {
  options_.push_back(Option{split(names), "", help, out, nullptr});
}

void ArgParser::option(const std::string &names, const std::string &metavar,
                       const std::string &help, std::string *out) {
  // An entry has either a flag pointer or a value pointer, never both, and parse tells the two
  // kinds apart by which one is set. The target must outlive the parse.
  options_.push_back(Option{split(names), metavar, help, nullptr, out});
}

bool ArgParser::given(const std::string &name) const {
  const Option *opt = find(name);
  return opt != nullptr && opt->given;
}

const ArgParser::Option *ArgParser::find(const std::string &name) const {
  for (const Option &s : options_) {
    if (std::find(s.names.begin(), s.names.end(), name) != s.names.end()) {
      return &s;
    }
  }
  return nullptr;
}

util::Result<std::vector<std::string>> ArgParser::parse(const std::vector<std::string> &args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Whatever follows "--" is positional, even words that start with a dash.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (a == "-h" || a == "--help" || a == "-help") {
      writeOut(usage());
      // Parsing stops here with the later arguments unread, so callers must test helpShown before
      // they use the result.
      helpShown_ = true;
      return positional;
    }
    // A lone "-" and an empty argument are positional, not options.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string name = a;
    std::optional<std::string> inlineValue;
    if (a.starts_with("--")) {
      // "--page=2" splits at the first "=" into "--page" and "2", so the value may itself contain
      // "=".
      if (const auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        inlineValue = a.substr(eq + 1);
      }
    } else if (a.size() > 2 && find(a.substr(0, 2)) != nullptr &&
               !find(a.substr(0, 2))->metavar.empty()) {
      // Reached only when the two-character name belongs to an option that takes a value: "-j4"
      // becomes "-j" with "4".
      name = a.substr(0, 2); // "-pkw"
      inlineValue = a.substr(2);
    }
    Option *opt = find(name);
    if (opt == nullptr) {
      return util::fail("unknown option " + name);
    }
    if (opt->flag != nullptr) {
      if (inlineValue) {
        return util::fail("option " + name + " takes no value");
      }
      *opt->flag = true;
      opt->given = true;
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        return util::fail("option " + name + " needs a value (" + opt->metavar + ")");
      }
      // The next argument is taken as it stands, even if it starts with a dash, and the increment
      // keeps the loop from reading it again. When an option is repeated, the last value wins.
      inlineValue = args[++i];
    }
    *opt->value = *inlineValue;
    opt->given = true;
  }
  return positional;
}

std::string ArgParser::usage() const {
  std::string out =
      "Usage: " + program_ + " " + command_ + " " + synopsis_ + "\n\n" + about_ + "\n\nOptions:\n";
  for (const Option &s : options_) {
    std::string left = "  ";
    for (std::size_t i = 0; i < s.names.size(); ++i) {
      left += (i > 0 ? ", " : "") + s.names[i];
    }
    if (!s.metavar.empty()) {
      left += " " + s.metavar;
    }
    // Pads to column 30 so the help texts line up with the fixed --help row; a longer left part
    // still gets two spaces.
    left.resize(std::max<std::size_t>(left.size() + 2, 30), ' ');
    out += left + s.help + "\n";
  }
  out += "  -h, --help                  show this help\n";
  return out;
}

int ArgParser::fail(const std::string &message) const {
  std::cerr << program_ << " " << command_ << ": " << safeText(message) << "\n"
            << "Try '" << program_ << " " << command_ << " --help' for more information.\n";
  return kUsage;
}

std::optional<long long> parseInteger(const std::string &text, long long lo, long long hi) {
  long long v = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be consumed, so "12x", " 5" and "+5" are refused, as are the empty string
  // and a number too large for long long.
  if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi) {
    return std::nullopt;
  }
  return v;
}

void writeOut(std::string_view text) {
  errno = 0;
  // Flushed on each call, so a failure shows up while errno still describes it.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    noteOutputError();
  }
}

std::string pathMembers(std::string_view key, std::string_view path) {
  std::string out = "\"";
  out.append(key);
  out += "\":";
  util::json::appendString(out, path);
  if (util::isValidUTF8(path)) {
    return out;
  }
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < path.size(); i += 3) {
    // Base64 takes three bytes at a time and fills a short last group with zero bits. A single
    // byte FF gives v = FF0000, hence "/w", and the two positions beyond n become "=".
    const std::size_t n = std::min<std::size_t>(3, path.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(path[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      encoded.push_back(k <= n ? digits[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out + ",\"" + std::string(key) + "Bytes\":\"" + encoded + "\"";
}

bool isCommand(const std::string &word) {
  return word == "search" || word == "get" || word == "playlist" || word == "check";
}

int run(const std::string &program, const std::vector<std::string> &args) {
  Context ctx(program);
  catchInterrupts(ctx);
  // Needs at least one argument: both this iterator and args[0] below rely on it.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Stays in place when args[0] matches none of the commands.
  int status = kUsage;
  if (args[0] == "check") {
    status = runCheck(ctx, rest);
  } else if (args[0] == "search") {
    status = runSearch(ctx, rest);
  } else if (args[0] == "get") {
    status = runGet(ctx, rest);
  } else if (args[0] == "playlist") {
    status = runPlaylist(ctx, rest);
  }
  // Done before outputStatus, which judges standard output as a whole.
  std::cout.flush();
  status = outputStatus(program, status);
  return ctx.interrupted() ? kInterrupted : status;
}

} // namespace cli
