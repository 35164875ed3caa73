/*
 * Checks how command lines for Windows programs are written. A table pairs arguments with their
 * quoted form, and readBack(), a small parser of its own, confirms that each form reads back as
 * the argument. The same table then goes through commandLine() as one long vector, which tests the
 * joining as well. Explorer's arguments follow rules of their own and have a separate table.
 */
#include <gtest/gtest.h>

#include "desktop/win_args.h"

using desktop::winargs::commandLine;
using desktop::winargs::explorerArguments;
using desktop::winargs::Quote;
using desktop::winargs::quoteArgument;

namespace {

// Splits the arguments after the program's name the way CommandLineToArgvW and the C
// runtime document it, to read a command line back independently of the writer.
std::vector<std::string> readBack(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Reads line[at] without a bounds check, so each use tests the index against the size first.
  auto blank = [&](std::size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  while (true) {
    while (i < line.size() && blank(i)) {
      ++i;
    }
    if (i == line.size()) {
      return args;
    }
    std::string arg;
    bool inQuotes = false;
    // A blank ends the argument only outside quotes.
    while (i < line.size() && (inQuotes || !blank(i))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Backslashes before a quote count in pairs. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote opens or closes a
        // quoted part.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          inQuotes = !inQuotes;
        }
        ++i;
      } else {
        // With no quote after them, backslashes stand for themselves.
        arg.append(backslashes, '\\');
        // The run may have reached the end of the line or of the argument, so both are tested
        // again before a character is taken.
        if (i < line.size() && (inQuotes || !blank(i))) {
          arg += line[i++];
        }
      }
    }
    // Pushed even when empty, which is how "" counts as an argument.
    args.push_back(std::move(arg));
  }
}

struct Case {
  std::string arg, quoted;
};
const Case kCases[] = {
    {"plain", "plain"},
    {"", R"("")"},
    {"a b", R"("a b")"},
    {"tab\there", "\"tab\there\""},
    {"晴天.mp3", "晴天.mp3"},
    {R"(D:\音乐 下载\周杰伦 - 晴天.flac)", R"("D:\音乐 下载\周杰伦 - 晴天.flac")"},
    {R"(C:\dir\)", R"(C:\dir\)"},                        // unquoted: the backslash is literal
    {R"(C:\Program Files\)", R"("C:\Program Files\\")"}, // would escape the closing quote
    {R"(C:\a b\\)", R"("C:\a b\\\\")"},                  // a run of two, doubled
    {R"(\\server\share)", R"(\\server\share)"},          // not before a quote: unchanged
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a"b)", R"(a\"b)"},
    {R"(a\"b)", R"(a\\\"b)"}, // the backslash doubled, the quote escaped
    {R"(a\\"b c)", R"("a\\\\\"b c")"},
    {R"(")", R"(\")"},
    {R"(\)", R"(\)"},
    {R"(url.dll,FileProtocolHandler)", R"(url.dll,FileProtocolHandler)"},
    {"--app=http://127.0.0.1:45678", "--app=http://127.0.0.1:45678"},
    {R"(--user-data-dir=C:\Users\李 雷\AppData\Roaming\yorvi-downloader.exe)",
     R"("--user-data-dir=C:\Users\李 雷\AppData\Roaming\yorvi-downloader.exe")"},
};

} // namespace

TEST(WinArgs, QuotesByTheWindowsRules) {
  for (const auto &c : kCases) {
    EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
    // Reads back the expected text from the table, not the function's result, so a wrong row is
    // caught too.
    EXPECT_EQ(readBack(c.quoted), std::vector<std::string>{c.arg}) << c.quoted;
  }
  EXPECT_EQ(quoteArgument("x", Quote::Always), R"("x")");
  // Forced quotes put the last backslash before a quote, so it has to be doubled even though the
  // path has no blank.
  EXPECT_EQ(quoteArgument(R"(C:\)", Quote::Always), R"("C:\\")");
}

TEST(WinArgs, CommandLineReadsBackAsTheVector) {
  std::vector<std::string> argv{R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)"};
  for (const auto &c : kCases) {
    argv.push_back(c.arg);
  }
  const std::string line = commandLine(argv);
  ASSERT_TRUE(line.starts_with("\"" + argv[0] + "\" ")) << line;
  // The 3 skips the two quotes around the program and the blank after it; readBack() takes only
  // what follows the program's name.
  EXPECT_EQ(readBack(line.substr(argv[0].size() + 3)),
            std::vector<std::string>(argv.begin() + 1, argv.end()))
      << line;
  EXPECT_EQ(commandLine({"rundll32.exe", "url.dll,FileProtocolHandler", "http://127.0.0.1:1"}),
            "rundll32.exe url.dll,FileProtocolHandler http://127.0.0.1:1");
}

// Slashes turn into backslashes and a closing one is dropped, except at a drive's root, where "C:"
// alone would mean something else. The root is also the one form left without quotes.
TEST(WinArgs, ExplorerGetsBackslashedQuotedPaths) {
  struct ExplorerCase {
    std::string path;
    bool select;
    std::string want;
  } cases[] = {
      {"C:/Users/u/Music/YorViMusic", false, R"("C:\Users\u\Music\YorViMusic")"},
      {R"(D:\音乐 下载\)", false, R"("D:\音乐 下载")"},
      {R"(D:\a,b)", false, R"("D:\a,b")"}, // a comma separates explorer's own options
      {"C:/", false, R"(C:\)"},
      {R"(C:\)", false, R"(C:\)"},
      {R"(\\nas\music\)", false, R"("\\nas\music")"},
      {R"(D:\音乐 下载\周杰伦 - 晴天.mp3)", true, R"(/select,"D:\音乐 下载\周杰伦 - 晴天.mp3")"},
      {"C:/x.flac", true, R"(/select,"C:\x.flac")"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(explorerArguments(c.path, c.select), c.want) << c.path;
  }
}
