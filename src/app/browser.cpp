#include "app/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

extern char **environ;

namespace app {
namespace {

bool spawnDetached(std::vector<std::string> argv) {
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
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

} // namespace

void openSystemBrowser(const std::string &url) {
  // The address is one argument of its own; it never passes through a shell.
  if (!spawnDetached({"xdg-open", url})) {
    (void)spawnDetached({"gio", "open", url});
  }
}

} // namespace app
