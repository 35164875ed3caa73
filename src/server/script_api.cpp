/*
 * Serves the source script, replaces or removes a custom one, reports the configuration and
 * registers the routes. The scripts state in s_ links the handlers: getScript and config ask it
 * for the current path, while storeScript and removeScript first change the custom file on disk
 * and then tell it which path to serve. Both changes run under storeMu, so the file and the served
 * path move together.
 */
#include <cerrno>

#include "os/files.h"
#include "server/scopes.h"
#include "server/source_request.h"
#include "util/fs.h"
#include "util/text.h"

namespace server {
namespace {

// Writes the bytes to `tmp` (0644), then renames it over `target` in one step. Every
// failure removes the temporary file.
util::Status storeFile(const std::string &tmp, const std::string &target, std::string_view bytes,
                       std::string &failurePrefix) {
  // The caller puts this prefix before the error text, so it must be set before the first step
  // that can return.
  failurePrefix = "写入音源脚本失败: ";
  auto rep = util::FileReplacement::create(target, 0644, tmp);
  if (!rep) {
    return std::unexpected(rep.error());
  }
  if (auto r = rep->write(bytes); !r) {
    return r;
  }
  if (auto r = rep->chmod(0644); !r) {
    return r;
  }
  if (auto r = rep->finish(); !r) {
    return r;
  }
  // The new content is complete in the temporary file by now; only the rename is left, hence the
  // different message.
  failurePrefix = "保存音源脚本失败: ";
  return rep->install();
}

} // namespace

util::Status ScriptApi::getScript(Request &, Reply &res) {
  const std::string path = s_.scripts.current();
  // The kind follows from the path, not the content; cleaning both sides lets two spellings of one
  // path match.
  std::string kind =
      util::cleanPath(path) == util::cleanPath(s_.scripts.custom) ? "custom" : "builtin";
  auto bytes = util::readWholeFile(path);
  if (!bytes) {
    // The working directory's built-in script, whatever the configured paths say; an
    // installed program then tries the copy in its data folder.
    bytes = util::readWholeFile(kBundledScriptName);
    if (!bytes && !s_.scripts.installedBundled.empty()) {
      bytes = util::readWholeFile(s_.scripts.installedBundled);
    }
    // The configured path may have been the custom one, so the label has to be reset once a
    // fallback is tried.
    kind = "builtin";
    if (!bytes) {
      return util::fail("未找到音源脚本: " + bytes.error().text(), util::ErrorKind::NotFound);
    }
  }
  res.setHeader("X-Yorvi-Source-Kind", kind);
  // The same URL yields other bytes after a store or a remove, so a cached copy could be stale.
  res.setHeader("Cache-Control", "no-store");
  res.setContent(std::move(*bytes), "application/javascript; charset=utf-8");
  return {};
}

util::Status ScriptApi::storeScript(Request &req, Reply &res) {
  auto body = req.readBody();
  if (!body) {
    return util::fail("读取上传脚本失败: " + body.error().text(), util::ErrorKind::BadRequest);
  }
  // The limit itself is the bodyLimit set in addRoutes; the figure in this message has to change
  // with it.
  if (body->overLimit) {
    return util::fail("音源脚本过大：最多 8 MiB，未保存", util::ErrorKind::TooLarge);
  }
  // Trimming serves only this test; the bytes are stored as they came.
  if (util::trimSpace(body->data).empty()) {
    return util::fail("音源脚本内容为空", util::ErrorKind::BadRequest);
  }
  std::lock_guard store(s_.scripts.storeMu); // stores and removes run one at a time
  if (auto r = util::makeDirs(util::dirName(s_.scripts.custom), 0755); !r) {
    return util::fail("创建音源目录失败: " + r.error().text());
  }
  std::string prefix;
  // The temporary name is fixed, so two uploads at once would write to the same file without
  // storeMu.
  if (auto r = storeFile(s_.scripts.custom + ".tmp", s_.scripts.custom, body->data, prefix); !r) {
    return util::fail(prefix + r.error().text());
  }
  // Reached only once the file is in place: a failed store leaves the served path as it was.
  s_.scripts.serve(s_.scripts.custom);
  util::json::Value v = util::json::Value::object();
  v["path"] = s_.scripts.custom;
  v["size"] = body->data.size();
  v["success"] = true;
  writeJSON(res, v);
  return {};
}

util::Status ScriptApi::removeScript(Request &, Reply &res) {
  std::lock_guard store(s_.scripts.storeMu);
  // A file that is already gone counts as removed, so repeating the request succeeds.
  if (os::removeFile(s_.scripts.custom) != 0 && errno != ENOENT) {
    return util::fail("删除自定义音源失败: unlink " + s_.scripts.custom + ": " +
                      util::errnoText(errno));
  }
  s_.scripts.serve(s_.scripts.bundled);
  util::json::Value v = util::json::Value::object();
  v["path"] = s_.scripts.bundled;
  v["success"] = true;
  writeJSON(res, v);
  return {};
}

util::Status ScriptApi::config(Request &, Reply &res) {
  const std::string path = s_.scripts.current();
  util::json::Value v = util::json::Value::object();
  v["appName"] = kAppName;
  v["defaultDownloadDir"] = s_.defaultDir;
  // Looks at the current path alone, without the fallbacks getScript tries.
  v["hasScript"] = util::pathExists(path);
  v["scriptPath"] = path;
  v["version"] = kVersion;
  writeJSON(res, v);
  return {};
}

void ScriptApi::addRoutes(RouteTable &t) {
  using enum Guard;
  using enum Pool;
  t.add({.path = "/api/config",
         .guard = Open,
         .pool = Quick,
         .handler = bind(this, &ScriptApi::config)});
  // Three routes share this path and differ by method; only the POST takes a body limit of its
  // own.
  t.add({.path = "/api/source-script",
         .methods = {"GET"},
         .guard = SameOrigin,
         .handler = bind(this, &ScriptApi::getScript)});
  t.add({.path = "/api/source-script",
         .methods = {"POST"},
         .guard = SameOrigin,
         .bodyLimit = 8 * 1024 * 1024,
         .handler = bind(this, &ScriptApi::storeScript)});
  t.add({.path = "/api/source-script",
         .methods = {"DELETE"},
         .guard = SameOrigin,
         .handler = bind(this, &ScriptApi::removeScript)});
  t.add({.path = "/api/source-request",
         .methods = {"POST"},
         .guard = SameOrigin,
         .bodyLimit = kSourceRequestBodyLimit,
         .tooLarge = kSourceRequestTooLarge,
         .noStore = true,
         .handler = bind(this, &ScriptApi::relay)});
}

} // namespace server
