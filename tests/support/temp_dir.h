#pragma once

#include <filesystem>
#include <string>

#include "support/platform.h"

namespace testsupport {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A path of the program's kind (UTF-8) as the standard library takes it on every platform
// (on Windows a narrow std::filesystem::path is read in the ANSI code page).
std::filesystem::path fsPath(const std::string &utf8);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
// Runs a shell command line of the test's own making and returns what it printed.
std::string runCommand(const std::string &cmd);
bool exists(const std::string &path);

} // namespace testsupport
