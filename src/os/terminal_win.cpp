#include "os/terminal.h"

#include "os/stop.h"
#include "os/win.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace os {
namespace {

HANDLE handleOf(StdStream s) {
  switch (s) {
  case StdStream::In:
    return GetStdHandle(STD_INPUT_HANDLE);
  case StdStream::Out:
    return GetStdHandle(STD_OUTPUT_HANDLE);
  case StdStream::Err:
    return GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

bool consoleMode(HANDLE h, DWORD &mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// What prepareConsole changed, put back at exit: the code pages and the modes belong to the
// console window, which outlives the program (and serves the shell that started it).
struct Saved {
  UINT inputPage = 0;
  UINT outputPage = 0;
  HANDLE output = nullptr; // the console behind standard output or error
  DWORD outputMode = 0;
};
Saved saved;

void restoreConsole() {
  if (saved.output != nullptr) {
    SetConsoleMode(saved.output, saved.outputMode);
  }
  if (saved.outputPage != 0) {
    SetConsoleOutputCP(saved.outputPage);
  }
  if (saved.inputPage != 0) {
    SetConsoleCP(saved.inputPage);
  }
}

} // namespace

void prepareConsole() {
  // Binary: "\n" stays "\n" in files and pipes (JSON lines read the same as on other
  // systems), and a console with escape sequences on moves to the next line's start on it.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A console decodes each write on its own, so a character split between two writes shows
  // as replacement marks, and the C runtime may write an unbuffered stream's printf in
  // pieces. A console stream is therefore buffered and written whole at each flush, which
  // the program does after every message and progress line.
  for (std::FILE *f : {stdout, stderr}) {
    DWORD mode = 0;
    if (consoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), mode)) {
      std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    }
  }

  const UINT inputPage = GetConsoleCP();
  const UINT outputPage = GetConsoleOutputCP();
  if (outputPage == 0) {
    return; // no console at all
  }
  // The program's text is UTF-8; the console shows it as such on this code page.
  if (outputPage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) {
    saved.outputPage = outputPage;
  }
  if (inputPage != CP_UTF8 && SetConsoleCP(CP_UTF8) != 0) {
    saved.inputPage = inputPage;
  }
  // Standard output and error usually share one console; its mode is changed once.
  for (StdStream s : {StdStream::Err, StdStream::Out}) {
    const HANDLE h = handleOf(s);
    DWORD mode = 0;
    if (!consoleMode(h, mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
      continue;
    }
    if (SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 &&
        saved.output == nullptr) {
      saved.output = h;
      saved.outputMode = mode;
    }
  }
  std::atexit(restoreConsole);
}

bool isTerminal(StdStream s) {
  DWORD mode = 0;
  if (!consoleMode(handleOf(s), mode)) {
    return false;
  }
  return s == StdStream::In || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminalColumns() {
  for (StdStream s : {StdStream::Err, StdStream::Out}) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE h = handleOf(s);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info) != 0) {
      const int width = info.srWindow.Right - info.srWindow.Left + 1;
      if (width > 0) {
        return width;
      }
    }
  }
  return 0;
}

namespace {

// One line typed at the console; nullopt at the end of the input or on a read error.
std::optional<std::string> readConsoleLine(HANDLE in) {
  // Typed text comes as UTF-16 whatever the code page; a line ends with "\r\n".
  std::wstring text;
  while (text.find(L'\n') == std::wstring::npos) {
    wchar_t buf[256];
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr);
    if (ok == 0 || got == 0) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        continue; // Ctrl-C: the waiting prompt sees the stop its handler requests
      }
      if (text.empty()) {
        return std::nullopt;
      }
      break;
    }
    text.append(buf, got);
  }
  if (text.starts_with(L'\x1a')) {
    return std::nullopt; // Ctrl-Z: the console's end of input
  }
  text = text.substr(0, text.find(L'\n'));
  if (!text.empty() && text.back() == L'\r') {
    text.pop_back();
  }
  return win::narrow(text);
}

// The console is read on a thread of its own, and a prompt waits for its line or for the stop,
// whichever comes first: a pending console read cannot be ended from outside everywhere (Wine
// runs the Ctrl-C handler without aborting it). A line typed after a prompt gave up is the
// next prompt's. Never destroyed: its thread may still be reading when the program ends.
struct ConsoleLines {
  Mutex mu;
  StopCondVar arrived;
  std::deque<std::optional<std::string>> lines; // nullopt: the input ended (stays last)
  bool reading = false;

  void run(HANDLE in) {
    while (true) {
      std::optional<std::string> line = readConsoleLine(in);
      const bool ended = !line;
      {
        const std::lock_guard lock(mu);
        lines.push_back(std::move(line));
      }
      arrived.notify_all();
      if (ended) {
        return;
      }
    }
  }
};

} // namespace

std::optional<std::string> readLine(os::StopToken stop) {
  const HANDLE in = handleOf(StdStream::In);
  DWORD mode = 0;
  if (!consoleMode(in, mode)) {
    std::string line;
    if (!std::getline(std::cin, line)) {
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }
  static auto *const console = new ConsoleLines;
  std::unique_lock lock(console->mu);
  if (!console->reading) {
    console->reading = true;
    std::thread([in] { console->run(in); }).detach();
  }
  if (!console->arrived.wait(lock, stop, [] { return !console->lines.empty(); })) {
    return std::nullopt;
  }
  std::optional<std::string> line = console->lines.front();
  if (line) {
    console->lines.pop_front();
  }
  return line;
}

} // namespace os
