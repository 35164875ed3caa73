#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "desktop/desktop.h"
#include "os/thread_name.h"

extern char **environ;

namespace desktop {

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
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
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
