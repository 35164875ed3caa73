/*
 * Serves, replaces and removes the source script, chosen by the request's method. A read falls
 * back to the built-in copies when the current script cannot be read. A store or a removal holds
 * storeMu_ from its file work to its reply, and takes scriptMu_ inside it just for the moment
 * scriptPath_ changes. That change comes after the file work has succeeded, so a failure leaves
 * the path as it was.
 */
#include <unistd.h>

#include <cerrno>

#include <httplib.h>

#include "server/server.h"
#include "util/fs.h"
#include "util/text.h"

namespace server {
namespace {

// The 413 message below names this size in words; change both together.
constexpr std::size_t kUploadLimit = 8 * 1024 * 1024;

// Writes the bytes to `tmp` (0644), then renames it over `target` in one step. Every
// failure removes the temporary file.
util::Status storeFile(const std::string &tmp, const std::string &target, std::string_view bytes,
                       std::string &failurePrefix) {
  // Set ahead of the steps it describes, so the caller can put the right stage before whichever
  // error comes back.
  failurePrefix = "写入音源脚本失败: ";
  auto rep = util::FileReplacement::create(target, 0644, tmp);
  if (!rep) {
    return std::unexpected(rep.error());
  }
  if (auto r = rep->write(bytes); !r) {
    return r;
  }
  // Done before install, so the mode is settled by the time the file takes the target's name.
  if (auto r = rep->chmod(0644); !r) {
    return r;
  }
  if (auto r = rep->finish(); !r) {
    return r;
  }
  failurePrefix = "保存音源脚本失败: ";
  return rep->install();
}

} // namespace

void Server::handleSourceScript(ApiRequest &req, httplib::Response &res) {
  const std::string &method = req.raw.method;
  if (method == "GET") {
    const std::string path = currentScriptPath();
    // Both paths are cleaned so that two spellings of one file compare equal.
    std::string kind =
        util::cleanPath(path) == util::cleanPath(customScriptPath_) ? "custom" : "builtin";
    auto bytes = util::readWholeFile(path);
    if (!bytes) {
      // The working directory's built-in script, whatever the configured paths say; an
      // installed program then tries the copy in its data folder.
      bytes = util::readWholeFile(kBundledScriptName);
      if (!bytes && !installedBundledPath_.empty()) {
        bytes = util::readWholeFile(installedBundledPath_);
      }
      // The header describes the bytes sent, so a custom script that could not be read is reported
      // as built-in once a fallback takes its place.
      kind = "builtin";
      if (!bytes) {
        writeError(res, 404, "未找到音源脚本: " + bytes.error().text());
        return;
      }
    }
    res.set_header("X-Yorvi-Source-Kind", kind);
    // The same address gives other content after a POST or DELETE, so a cached copy could be out
    // of date.
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*bytes), "application/javascript; charset=utf-8");
    return;
  }
  if (method == "POST") {
    auto body = req.readBody(kUploadLimit);
    if (!body) {
      writeError(res, 400, "读取上传脚本失败: " + body.error().text());
      return;
    }
    // An over-long body still counts as a successful read, so this test must come before the data
    // is used, or a cut script could be stored.
    if (body->overLimit) {
      writeError(res, 413, "音源脚本过大：最多 8 MiB，未保存");
      return;
    }
    // Trimming serves this test only; the bytes are stored as they came.
    if (util::trimSpace(body->data).empty()) {
      writeError(res, 400, "音源脚本内容为空");
      return;
    }
    std::lock_guard store(storeMu_); // stores and removes run one at a time
    if (auto r = util::makeDirs(util::dirName(customScriptPath_), 0755); !r) {
      writeError(res, 500, "创建音源目录失败: " + r.error().text());
      return;
    }
    std::string prefix;
    // The temporary name is fixed, so two stores at once would write to the same file; storeMu_
    // prevents that.
    if (auto r = storeFile(customScriptPath_ + ".tmp", customScriptPath_, body->data, prefix); !r) {
      writeError(res, 500, prefix + r.error().text());
      return;
    }
    {
      std::unique_lock lock(scriptMu_);
      scriptPath_ = customScriptPath_;
    }
    util::json::Value v = util::json::Value::object();
    v["path"] = customScriptPath_;
    v["size"] = body->data.size();
    v["success"] = true;
    writeJSON(res, v);
    return;
  }
  if (method == "DELETE") {
    std::lock_guard store(storeMu_);
    // A file that is already gone counts as removed, so a repeated DELETE succeeds and still
    // resets the path.
    if (::unlink(customScriptPath_.c_str()) != 0 && errno != ENOENT) {
      writeError(res, 500,
                 "删除自定义音源失败: unlink " + customScriptPath_ + ": " + util::errnoText(errno));
      return;
    }
    {
      std::unique_lock lock(scriptMu_);
      scriptPath_ = bundledScriptPath_;
    }
    util::json::Value v = util::json::Value::object();
    v["path"] = bundledScriptPath_;
    v["success"] = true;
    writeJSON(res, v);
    return;
  }
  res.set_header("Allow", "GET, POST, DELETE");
  writeError(res, 405, "不支持的请求方法");
}

} // namespace server
