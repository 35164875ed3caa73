/*
 * Holds the state that the API scopes share: the user's folders, the script being served, the
 * network clients and the port. Folders and script path sit behind their own locks, so handlers
 * may read them while another changes them.
 */
#include "server/scopes.h"

#include <algorithm>

#include "downloader/lyrics.h"
#include "net/hosts.h"
#include "os/files.h"
#include "resolve/probe.h"
#include "server/source_request.h"
#include "util/fs.h"

namespace server {
namespace {

constexpr std::size_t kMaxFolders = 64;

} // namespace

void UserFolders::remember(const std::string &folder) {
  if (folder.empty()) {
    return;
  }
  const std::string clean = util::cleanPath(folder);
  std::lock_guard lock(mu_);
  // Removing an equal entry first moves a folder chosen again to the newest place, so repeats do
  // not use up the limit.
  std::erase(folders_, clean);
  folders_.push_back(clean);
  if (folders_.size() > kMaxFolders) {
    folders_.erase(folders_.begin());
  }
}

bool UserFolders::holds(const std::string &realFile) const {
  std::vector<std::string> folders;
  {
    // Copies under the lock, so the path lookups in anyHolds do not keep other threads waiting.
    std::lock_guard lock(mu_);
    folders = folders_;
  }
  return anyHolds(folders, realFile);
}

bool UserFolders::anyHolds(const std::vector<std::string> &folders, const std::string &realFile) {
  return std::ranges::any_of(folders, [&realFile](const std::string &f) {
    // Links in the folder are resolved as they were for realFile, or the two would not compare. A
    // folder that cannot be resolved holds nothing.
    const std::string root = util::realPath(f);
    return !root.empty() && os::pathWithin(root, realFile);
  });
}

ScriptFiles::ScriptFiles(ScriptPaths paths)
    : bundled(std::move(paths.bundled)), custom(std::move(paths.custom)),
      installedBundled(std::move(paths.installedBundled)), current_(std::move(paths.current)) {}

std::string ScriptFiles::current() const {
  std::shared_lock lock(mu_);
  return current_;
}

void ScriptFiles::serve(const std::string &path) {
  std::unique_lock lock(mu_);
  current_ = path;
}

ServiceState::ServiceState(downloader::Engine &e, const AssetTree *a, ScriptPaths s,
                           std::string dir)
    : engine(e), assets(a), scripts(std::move(s)), defaultDir(std::move(dir)), hosts(&net::hosts()),
      client(&resolve::platformClient()), probeClient(&resolve::mediaProbeClient()),
      relayClient(&sourceRelayClient()),
      lookup(std::make_shared<downloader::PlatformLookup>(downloader::defaultMetadataEnv())) {
  // Uses the member, as dir was moved from above.
  folders.remember(defaultDir);
}

bool ServiceState::hostAllowed(std::string_view host) const {
  // The whole text must match, so a Host without the port is refused.
  const std::string p = std::to_string(port.load());
  return host == "127.0.0.1:" + p || host == "localhost:" + p || host == "[::1]:" + p;
}

util::Result<std::string> textField(const Request &req, std::string_view key) {
  auto body = req.readBody();
  if (!body) {
    return std::unexpected(body.error().as(util::ErrorKind::BadRequest));
  }
  std::string value;
  if (auto r = util::json::ObjectDecoder().field(std::string(key), &value).decodeFirst(body->data);
      !r) {
    return std::unexpected(r.error().as(util::ErrorKind::BadRequest));
  }
  return value;
}

} // namespace server
