#include "os/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace os {
namespace {

int descriptor(StdStream s) {
  switch (s) {
  case StdStream::In:
    return 0;
  case StdStream::Out:
    return 1;
  case StdStream::Err:
    return 2;
  }
  return -1;
}

} // namespace

void prepareConsole() {
  // A terminal here takes UTF-8 and escape sequences as they are, and "\n" is written as is.
}

bool isTerminal(StdStream s) {
  return ::isatty(descriptor(s)) != 0;
}

int terminalColumns() {
  winsize ws{};
  for (int fd : {2, 1}) {
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      return ws.ws_col;
    }
  }
  return 0;
}

std::optional<std::string> readLine() {
  // Interrupted reads are restarted (the stop handlers are installed with SA_RESTART).
  std::string line;
  if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  return line;
}

} // namespace os
