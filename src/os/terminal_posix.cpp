#include "os/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<std::string> readLine(os::StopToken stop) {
  if (!isTerminal(StdStream::In)) {
    // Piped input ends by itself; the standard stream keeps what it read ahead for later.
    std::string line;
    if (!std::getline(std::cin, line)) {
      return std::nullopt;
    }
    return line;
  }
  // Typed input: the signal that requests the stop may reach any thread and reads are restarted
  // after it (SA_RESTART), so the wait polls the token between short waits for input. Bytes are
  // read one at a time: nothing past the line end is taken from the stream.
  std::string line;
  while (true) {
    if (stop.stop_requested()) {
      return std::nullopt;
    }
    pollfd in{0, POLLIN, 0};
    const int ready = ::poll(&in, 1, 50);
    if (ready < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (ready <= 0) {
      continue;
    }
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

} // namespace os
