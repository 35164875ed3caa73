/*
 * Answers questions about the process with direct libc and kernel calls and keeps no state of its
 * own. A folder lookup that fails gives an empty string, and a refused limit or priority change is
 * ignored.
 */
#include "os/process.h"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace os {

std::vector<std::string> commandLine(int argc, char **argv) {
  // A negative argc counts as 0, so the range never runs backwards.
  return {argv, argv + std::max(argc, 0)};
}

std::string workingFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length sets the string's end.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string homeFromEnvironment() {
  const char *home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string accountHome() {
  if (const passwd *pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

std::string dataHomeFromEnvironment() {
  // The base-directory rules: a relative value is ignored.
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  return "";
}

const char *dataHomeBelowHome() {
  return ".local/share";
}

std::string defaultDownloadDir(const std::string &home) {
  return home.empty() ? "Music/YorViMusic" : home + "/Music/YorViMusic";
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    // Only the soft limit moves, which needs no privilege up to the hard one: a hard limit of 4096
    // gives 4096, one of 524288 gives 65536.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void lowerThisThreadPriority() {
  // Linux keeps a nice value per thread.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

std::string errorText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  return strerror_r(err, buf, sizeof buf);
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

} // namespace os
