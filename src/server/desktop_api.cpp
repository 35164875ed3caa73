#include "desktop/desktop.h"
#include "os/files.h"
#include "os/process.h"
#include "server/scopes.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace server {
namespace {

// Relative paths are taken from the working directory, as a shell would.
std::string absolute(const std::string &path) {
  if (os::pathRootLength(path) > 0) {
    return path;
  }
  const std::string cwd = os::workingFolder();
  return util::joinPath(cwd.empty() ? "/" : cwd, path);
}

} // namespace

DesktopActions realDesktop() {
  return DesktopActions{
      .pickFolder = desktop::pickFolder,
      .openFolder = desktop::openFolder,
      .showItem = desktop::showItem,
  };
}

util::Status DesktopApi::selectDir(Request &, Reply &res) {
  auto picked = s_.desktop.pickFolder("请选择音乐保存目录");
  std::string path;
  if (!picked) {
    util::logLine("选择目录异常: " + picked.error().text());
  } else if (!util::trimSpace(*picked).empty()) {
    path = std::move(*picked);
    s_.folders.remember(path);
  }
  util::json::Value out = util::json::Value::object();
  out["selectedDir"] = path;
  writeJSON(res, out);
  return {};
}

util::Status DesktopApi::openFolder(Request &req, Reply &res) {
  auto asked = textField(req, "path");
  if (!asked) {
    return std::unexpected(asked.error());
  }
  std::string path = std::move(*asked);
  if (path.empty()) {
    path = s_.defaultDir;
  }
  const std::string target = util::cleanPath(absolute(path));
  os::FileInfo st;
  if (os::statPath(target, st) != 0) {
    // Not there (yet): its folder is wanted, made if missing.
    const std::string parent = util::dirName(target);
    (void)util::makeDirs(parent, 0755);
    s_.desktop.openFolder(parent);
  } else if (st.type == os::FileInfo::Directory) {
    s_.desktop.openFolder(target);
  } else {
    s_.desktop.showItem(target);
  }
  util::json::Value out = util::json::Value::object();
  out["success"] = true;
  writeJSON(res, out);
  return {};
}

// Both act on the user's desktop: even a GET from a foreign page is refused.
void DesktopApi::addRoutes(RouteTable &t) {
  t.add({.path = "/api/select-dir",
         .guard = Guard::Desktop,
         .handler = bind(this, &DesktopApi::selectDir)});
  t.add({.path = "/api/open-folder",
         .guard = Guard::Desktop,
         .bodyLimit = 1024 * 1024, // a path, not a document
         .handler = bind(this, &DesktopApi::openFolder)});
}

} // namespace server
