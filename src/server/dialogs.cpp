/*
 * Lets the web page open the folder picker and file manager of the desktop the service runs on.
 * The calls go through the desktop_ actions, which realDesktop fills with the real ones. A picked
 * folder is remembered, which also admits its files to the audio check.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/desktop.h"
#include "server/server.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace server {
namespace {

constexpr std::size_t kOpenFolderBodyLimit = 1024 * 1024; // a path, not a document

// Relative paths are taken from the working directory, as a shell would.
std::string absolute(const std::string &path) {
  if (path.starts_with("/")) {
    return path;
  }
  char buf[4096];
  const char *cwd = ::getcwd(buf, sizeof buf);
  return util::joinPath(cwd != nullptr ? cwd : "/", path);
}

} // namespace

DesktopActions realDesktop() {
  return DesktopActions{
      .pickFolder = desktop::pickFolder,
      .openFolder =
          [](const std::string &folder) { desktop::openWithDefault(desktop::fileURI(folder)); },
      .showItem = desktop::showItem,
  };
}

void Server::handleSelectDir(ApiRequest &, httplib::Response &res) {
  auto picked = desktop_.pickFolder("请选择音乐保存目录");
  std::string path;
  // A failed dialog is only logged; it and a blank choice both answer with an empty selectedDir,
  // so the page gets a normal reply either way.
  if (!picked) {
    util::logLine("选择目录异常: " + picked.error().text());
  } else if (!util::trimSpace(*picked).empty()) {
    path = std::move(*picked);
    rememberFolder(path);
  }
  util::json::Value out = util::json::Value::object();
  out["selectedDir"] = path;
  writeJSON(res, out);
}

void Server::handleOpenFolder(ApiRequest &req, httplib::Response &res) {
  auto body = req.readBody(kOpenFolderBodyLimit);
  if (!body) {
    writeError(res, 400, body.error().text());
    return;
  }
  std::string path;
  if (auto r = util::json::ObjectDecoder().field("path", &path).decodeFirst(body->data); !r) {
    writeError(res, 400, r.error().text());
    return;
  }
  // An absent or empty path means the default download folder.
  if (path.empty()) {
    path = defaultDir_;
  }
  const std::string target = util::cleanPath(absolute(path));
  struct stat st {};
  // Three cases: for a missing "/music/a.flac" the folder "/music" is opened, an existing folder
  // is opened itself, and an existing file is passed to showItem.
  if (::stat(target.c_str(), &st) != 0) {
    // Not there (yet): its folder is wanted, made if missing.
    const std::string parent = util::dirName(target);
    (void)util::makeDirs(parent, 0755);
    desktop_.openFolder(parent);
  } else if (S_ISDIR(st.st_mode)) {
    desktop_.openFolder(target);
  } else {
    desktop_.showItem(target);
  }
  util::json::Value out = util::json::Value::object();
  out["success"] = true;
  writeJSON(res, out);
}

} // namespace server
