#pragma once

#include <string>
#include <string_view>
#include <vector>

// How a Windows command line carries an argument vector. Windows hands a program one string;
// the C runtime and CommandLineToArgvW split it again by these rules: blanks (space, tab)
// separate arguments outside quotes, 2n backslashes before a quote are n backslashes and
// the quote delimits, 2n+1 are n backslashes and a literal quote, other backslashes are
// literal. Pure string work on UTF-8 (the characters involved are all ASCII, never part of
// a multi-byte sequence), so it builds and is tested everywhere.
namespace desktop::winargs {

enum class Quote {
  IfNeeded, // only an empty argument or one with a blank is put in quotes
  Always,
};

// One argument, written so that it reads back unchanged.
std::string quoteArgument(std::string_view arg, Quote quote = Quote::IfNeeded);

// The command line of an argument vector: each argument quoted, one blank between them. The
// first one is the program, read back by simpler rules (up to the closing quote, no
// backslash escapes): it must hold no quote, which no Windows file name does.
std::string commandLine(const std::vector<std::string> &argv);

// A path with '/' as '\' and without trailing backslashes, except the one of a drive's
// root ("C:\"), which the file manager needs.
std::string windowsPath(std::string_view path);

// What follows "explorer.exe " to open a folder, or a file's folder with the file selected:
// explorer.exe reads its own command line (commas separate its options), so the path is
// always in quotes, except a drive's root, whose trailing backslash quoted would have to be
// doubled.
std::string explorerArguments(std::string_view path, bool selectFile);

} // namespace desktop::winargs
