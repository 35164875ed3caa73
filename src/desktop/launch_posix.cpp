#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "desktop/desktop.h"
#include "os/thread_name.h"

extern char **environ;

namespace desktop {
namespace {

// JavaScriptCore lets its heap grow by at least 32 MB between collections: after a burst
// (three searches with covers, fifty new tasks) the web process held 60 to 100 MB of garbage
// until WebKit's memory check came round. The page keeps a few megabytes alive; with a 4 MB
// floor the heap grows in step with that, and each collection takes a few milliseconds.
constexpr std::pair<const char *, const char *> kWebProcessSettings[] = {
    {"JSC_largeHeapSize", "4194304"},
};
// "NAME=VALUE" exactly as set here. Matched by value, not remembered: the GUI plugin has a
// copy of this file of its own, and a user's identical value is as good as ours.
bool isOurSetting(const char *entry) {
  for (const auto &[name, value] : kWebProcessSettings) {
    const size_t n = std::strlen(name);
    if (std::strncmp(entry, name, n) == 0 && entry[n] == '=' &&
        std::strcmp(entry + n + 1, value) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

void prepareWebProcessEnvironment() {
  if (!haveDisplay()) {
    return;
  }
  for (const auto &[name, value] : kWebProcessSettings) {
    setenv(name, value, 0); // 0: a value the user set stays
  }
}

bool spawnDetached(std::vector<std::string> argv) {
  if (argv.empty()) {
    return false;
  }
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (auto &a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  // The web process's settings are for our window, not for a browser or file manager.
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (!isOurSetting(*e)) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
    return false;
  }
  // Reap the child whenever it ends, without making anyone wait for it.
  std::thread([pid] {
    os::nameThisThread("child-reaper");
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool haveDisplay() {
  const char *x = std::getenv("DISPLAY");
  const char *w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

void openWithDefault(const std::string &uri) {
  if (!spawnDetached({"xdg-open", uri})) {
    (void)spawnDetached({"gio", "open", uri});
  }
}

} // namespace desktop
