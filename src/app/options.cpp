/*
 * Turns the command line into a ParseResult and builds the help and version texts. parseOptions
 * walks the arguments once, left to right, filling one result; the first help flag, version flag
 * or mistake ends the walk, so nothing after it is looked at. Values go through parseBool and
 * parseInt, which signal failure by returning false, and parseOptions then words the message.
 * Nothing here prints or exits; the caller acts on the outcome.
 */
#include "app/options.h"

#include <cerrno>
#include <cstdlib>

#include "yorvi_config.h"

namespace app {
namespace {

// Only these exact spellings count: "tRUE", "yes" and an empty string fail. On failure `out` keeps
// its old value.
bool parseBool(const std::string &s, bool &out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Integers as Go's strconv.ParseInt with base 0 reads them: sign, 0x/0o/0b/0 prefixes,
// underscores between digits.
bool parseInt(std::string s, std::int64_t &out) {
  if (s.empty()) {
    return false;
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds ASCII capitals to lower case, so "0X1F" is read like "0x1f", both 31.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.erase(0, 2);
      prefixed = true;
    } else {
      // A bare leading zero means octal: "010" is 8, and "08" fails at the digit check below.
      base = 8;
      s.erase(0, 1);
    }
  }
  // Underscores only between digits (or right after a base prefix).
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      const bool afterOk = i + 1 < s.size() && s[i + 1] != '_';
      // After a prefix the first character may be an underscore, so "0x_1F" passes while "_1",
      // "1__0" and "1_" fail.
      const bool beforeOk = i > 0 ? s[i - 1] != '_' : prefixed;
      if (!afterOk || !beforeOk) {
        return false;
      }
      continue;
    }
    digits.push_back(s[i]);
  }
  if (digits.empty()) {
    if (base == 8 && !prefixed) {
      out = 0; // "0"
      return true;
    }
    return false;
  }
  unsigned __int128 v = 0;
  for (char c : digits) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) {
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Lets 2^63 through, one past INT64_MAX, since a minus sign may still make it the lowest
    // int64. Testing after each digit also keeps `v` far from wrapping, however long the input.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) {
      return false;
    }
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) {
    return false;
  }
  // Negated in 128 bits, because 2^63 has no positive int64 form.
  out = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
  return true;
}

} // namespace

std::string versionText() {
  return std::string("yorvi-downloader ") + YORVI_VERSION + "\n";
}

std::string usageText(const std::string &program) {
  return "Usage of " + program +
         ":\n"
         "  -headless\n"
         "    \t以无窗口后台服务模式运行\n"
         "  -port int\n"
         "    \t指定本地服务端口 (默认动态分配)\n"
         "  -version\n"
         "    \t显示版本并退出\n"
         "\n"
         "Commands (" +
         program +
         " COMMAND --help for each):\n"
         "  search    search the platforms, show the hits, download the chosen rows\n"
         "  get       download the first hit of each query\n"
         "  playlist  download every track of a NetEase playlist\n"
         "  check     check the real audio quality of files\n";
}

ParseResult parseOptions(const std::vector<std::string> &args) {
  ParseResult r;
  auto error = [&r](std::string msg) {
    r.outcome = ParseOutcome::Error;
    r.message = std::move(msg);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      // The service takes no arguments: a word here is a mistyped command, which must not
      // start the service and open a browser.
      return error("unknown command '" + arg + "'");
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        break; // "--" ends the options
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + arg);
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      r.outcome = ParseOutcome::Help;
      return r;
    }
    if (name == "version") {
      r.outcome = ParseOutcome::Version;
      return r;
    }
    if (name == "headless") {
      if (hasValue) {
        if (!parseBool(value, r.options.headless)) {
          return error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        }
      } else {
        // The bare flag does not take the next argument as its value: "-headless false" ends in an
        // error about the command 'false'.
        r.options.headless = true;
      }
      continue;
    }
    if (name == "port") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          return error("flag needs an argument: -" + name);
        }
        // The next argument is taken whatever it looks like, so "-port -1" gives -1, and the index
        // moves past it.
        value = args[++i];
      }
      std::int64_t port = 0;
      if (!parseInt(value, port)) {
        return error("invalid value \"" + value + "\" for flag -" + name + ": parse error");
      }
      // The range is not checked here; bindListener sorts that out. A repeated flag overwrites the
      // earlier value.
      r.options.port = port;
      continue;
    }
    return error("flag provided but not defined: -" + name);
  }
  return r;
}

} // namespace app
