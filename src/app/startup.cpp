#include "app/startup.h"

#include <httplib.h>

#include <cerrno>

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

util::Result<int> bindOnce(httplib::Server &http, int port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  errno = 0;
  if (port == 0) {
    int bound = http.bind_to_any_port("127.0.0.1");
    if (bound > 0) {
      return bound;
    }
  } else if (http.bind_to_port("127.0.0.1", port)) {
    return port;
  }
  const int err = errno;
  return util::fail("listen tcp " + addr +
                    ": bind: " + (err != 0 ? util::errnoText(err) : std::string("cannot bind")));
}

} // namespace

util::Result<int> bindListener(httplib::Server &http, std::int64_t port) {
  // httplib's default also sets SO_REUSEPORT, which would let a second instance share our
  // port silently; only SO_REUSEADDR is wanted.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port < 1) {
    if (auto r = bindOnce(http, 45678)) {
      return r;
    }
    return bindOnce(http, 0);
  }
  if (port > 65535) {
    return util::fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  return bindOnce(http, static_cast<int>(port));
}

} // namespace app
