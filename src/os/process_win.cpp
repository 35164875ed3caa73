#include "os/process.h"

#include "os/win.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace os {
namespace {

// An environment variable as UTF-8 ("" when unset); getenv would give the ANSI code page.
std::string environment(const wchar_t *name) {
  std::wstring value(256, L'\0');
  while (true) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      return "";
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n); // n counts the terminating NUL here
  }
}

std::string withSlashes(std::string path) {
  for (char &c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  return path;
}

} // namespace

std::vector<std::string> commandLine(int argc, char **argv) {
  int n = 0;
  LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    return {argv, argv + std::max(argc, 0)};
  }
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    args.push_back(win::narrow(wide[i]));
  }
  LocalFree(wide);
  if (!args.empty()) {
    args[0] = withSlashes(args[0]);
  }
  return args;
}

std::string workingFolder() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) {
    return "";
  }
  std::wstring buf(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, buf.data());
  buf.resize(got < n ? got : 0);
  return win::narrow(buf);
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return "";
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2); // cut short: try a larger buffer
  }
  std::wstring_view path = buf;
  if (path.starts_with(L"\\\\?\\")) {
    path.remove_prefix(4);
  }
  return withSlashes(win::narrow(path));
}

std::string homeFromEnvironment() {
  return environment(L"USERPROFILE");
}

std::string accountHome() {
  return "";
}

std::string dataHomeFromEnvironment() {
  return withSlashes(environment(L"APPDATA"));
}

const char *dataHomeBelowHome() {
  return "AppData/Roaming";
}

std::string defaultDownloadDir(const std::string &home) {
  if (home.empty()) {
    return "E:\\Music\\Downloads";
  }
  std::string dir = home;
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) {
    dir.pop_back();
  }
  if (dir.back() != '\\' && dir.back() != '/') {
    dir += '\\';
  }
  return dir + "Music\\YorViMusic";
}

void raiseDescriptorLimit() {
  // Connections are sockets, which count against no per-process limit here; the few files
  // the program holds open stay far below the C runtime's.
}

void lowerThisThreadPriority() {
  // Lowest within the normal class, like a nice value of 10: the background mode would also
  // put its disk reads behind everything else, and a busy download could starve it.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

std::string errorText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) {
    return "error " + std::to_string(err);
  }
  return buf;
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

} // namespace os
