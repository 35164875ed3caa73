#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_check/analysis.h"
#include "os/stop.h"
#include "util/error.h"
#include "util/json.h"

namespace cli {

inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kInterrupted = 130;
// What a shell reports for a process ended by SIGPIPE: output whose reader went away.
inline constexpr int kBrokenPipe = 141;

// Writes to standard output at once. A write that fails (a full disk, a reader that went
// away) is remembered, and the command's exit status says so.
void writeOut(std::string_view text);

// `"key":"…"` of a JSON line for a path. A path that is not UTF-8 (a folder named in another
// encoding) cannot be written exactly as JSON text: `"keyBytes":"…"` follows with its bytes
// in Base64, so a script can still open the file.
std::string pathMembers(std::string_view key, std::string_view path);

// What every subcommand shares: the interrupt (Ctrl-C) as a stop token, and what the
// terminal can show.
class Context {
public:
  explicit Context(std::string program);
  [[nodiscard]] const std::string &program() const { return program_; }
  [[nodiscard]] os::StopToken stopToken() const { return stop_.get_token(); }
  [[nodiscard]] bool interrupted() const { return stop_.stop_requested(); }
  void interrupt() { stop_.request_stop(); }
  // Standard error is a terminal: live progress lines.
  [[nodiscard]] bool stderrIsTerminal() const { return stderrTty_; }
  [[nodiscard]] bool stdoutIsTerminal() const { return stdoutTty_; }
  [[nodiscard]] bool stdinIsTerminal() const { return stdinTty_; }
  // The terminal on standard error takes cursor movement: not TERM=dumb, and it has not hung
  // up (after a hang-up nothing is drawn on it any more).
  [[nodiscard]] bool cursorMoves() const;
  // Colour on this stream (a terminal, and NO_COLOR unset).
  [[nodiscard]] bool colour(bool forStderr) const {
    return colourAllowed_ && (forStderr ? stderrTty_ : stdoutTty_);
  }
  // Columns of the terminal on standard error (or standard output), 80 when unknown.
  [[nodiscard]] int columns() const;
  // The badge in the verdict's colour when standard output takes colour.
  [[nodiscard]] std::string paint(const std::string &text, const audio_check::Report &r) const;

private:
  std::string program_;
  os::StopSource stop_;
  bool stderrTty_ = false;
  bool stdoutTty_ = false;
  bool stdinTty_ = false;
  bool colourAllowed_ = true;
  bool dumb_ = false;
};

// A small option parser in the style of the download tools people use: "-p kw", "-pkw",
// "--page 2", "--page=2", flags, "--" ends the options, "-h"/"--help" prints the usage.
class ArgParser {
public:
  ArgParser(std::string command, std::string synopsis, std::string about);
  void flag(const std::string &names, const std::string &help, bool *out);
  void option(const std::string &names, const std::string &metavar, const std::string &help,
              std::string *out);
  // The positional arguments, or the complaint.
  util::Result<std::vector<std::string>> parse(const std::vector<std::string> &args);
  [[nodiscard]] bool helpShown() const { return helpShown_; }
  // Whether the option (any of its names) was on the command line, even with an empty value.
  [[nodiscard]] bool given(const std::string &name) const;
  [[nodiscard]] std::string usage() const;
  // Prints the complaint and a pointer to --help on standard error; returns kUsage.
  int fail(const std::string &message) const;
  int fail(const util::Error &e) const { return fail(e.text()); }
  void setProgram(std::string program) { program_ = std::move(program); }

private:
  struct Option {
    std::vector<std::string> names;
    std::string metavar; // empty for a flag
    std::string help;
    bool *flag = nullptr;
    std::string *value = nullptr;
    bool given = false;
  };
  const Option *find(const std::string &name) const;
  Option *find(const std::string &name) {
    return const_cast<Option *>(std::as_const(*this).find(name));
  }

  std::string program_ = "yorvi-downloader";
  std::string command_;
  std::string synopsis_;
  std::string about_;
  std::vector<Option> options_;
  bool helpShown_ = false;
};

// Strict decimal integer in [lo, hi].
std::optional<long long> parseInteger(const std::string &text, long long lo, long long hi);

int runCheck(Context &ctx, const std::vector<std::string> &args);
int runSearch(Context &ctx, const std::vector<std::string> &args);
int runGet(Context &ctx, const std::vector<std::string> &args);
int runPlaylist(Context &ctx, const std::vector<std::string> &args);

} // namespace cli
