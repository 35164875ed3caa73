#include "app/startup.h"

#include "server/server.h"
#include "util/fs.h"

namespace app {

std::string chooseScriptPath(const std::string &exeDir) {
  std::string bundled = server::kBundledScriptName;
  if (!util::pathExists(bundled)) {
    bundled = util::joinPath(exeDir.empty() ? "." : exeDir, server::kBundledScriptName);
  }
  const std::string custom = util::joinPath(util::dirName(bundled), server::kCustomScriptName);
  return util::pathExists(custom) ? custom : bundled;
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
    return bindOnce(0);
  }
  if (port > 65535) {
    return util::fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  return bindOnce(static_cast<int>(port));
}

} // namespace app
