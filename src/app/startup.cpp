/*
 * Decides which script files the server uses and opens its listening socket on the loopback
 * address. chooseScriptPaths only probes for existing files and returns paths; bindListener turns
 * the requested port into at most two bindOnce attempts.
 */
#include "app/startup.h"

#include "server/server.h"
#include "util/fs.h"
#include "yorvi_config.h"

namespace app {

server::ScriptPaths chooseScriptPaths(const std::string &exeDir, const std::string &userDataDir) {
  const std::string dir = exeDir.empty() ? "." : exeDir;
  const bool installed = util::baseName(dir) == YORVI_INSTALL_BINDIR_NAME;
  server::ScriptPaths paths;
  if (installed) {
    paths.installedBundled =
        util::joinPath(util::joinPath(dir, YORVI_DATA_RELDIR), server::kBundledScriptName);
  }
  paths.bundled = server::kBundledScriptName;
  if (!util::pathExists(paths.bundled)) {
    paths.bundled = util::joinPath(dir, server::kBundledScriptName);
    if (installed && !util::pathExists(paths.bundled)) {
      // Taken without a check, so `bundled` can name a file that does not exist.
      paths.bundled = paths.installedBundled;
    }
  }
  // An installed copy keeps its upload in `userDataDir` even when the working directory's script
  // was chosen.
  paths.custom = installed
                     ? util::joinPath(userDataDir, server::kCustomScriptName)
                     : util::joinPath(util::dirName(paths.bundled), server::kCustomScriptName);
  paths.current = util::pathExists(paths.custom) ? paths.custom : paths.bundled;
  return paths;
}

namespace {

util::Result<server::Listener> bindOnce(int port) {
  auto bound = server::listenLoopback(port);
  if (!bound) {
    return util::fail("listen tcp 127.0.0.1:" + std::to_string(port) +
                      ": bind: " + bound.error().text());
  }
  return bound;
}

} // namespace

util::Result<server::Listener> bindListener(std::int64_t port) {
  if (port < 1) {
    if (auto r = bindOnce(45678)) {
      return r;
    }
    // Port 0 lets the system pick a free port; the first attempt's error is dropped.
    return bindOnce(0);
  }
  // Tested before the cast to int, which could otherwise cut 4294967376 down to 80.
  if (port > 65535) {
    return util::fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  return bindOnce(static_cast<int>(port));
}

} // namespace app
