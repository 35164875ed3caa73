#include <httplib.h>

#include "downloader/engine.h"
#include "server/server.h"
#include "util/text.h"

namespace server {
namespace {

constexpr std::size_t kDownloadBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kCancelBodyLimit = 64 * 1024;

} // namespace

void Server::handleDownload(ApiRequest &req, httplib::Response &res) {
  auto body = req.readBody(kDownloadBodyLimit);
  if (!body) {
    writeError(res, 400, body.error().text());
    return;
  }
  // A longer body is cut at the limit; the parser then normally refuses it.
  auto decoded = downloader::decodeDownloadRequest(body->data);
  if (!decoded) {
    writeError(res, 400, decoded.error().text());
    return;
  }
  downloader::DownloadRequest order = std::move(*decoded);
  if (auto refused = downloader::normaliseOrder(order, defaultDir_)) {
    writeError(res, 400, *refused);
    return;
  }
  writeJSON(res, downloader::toJSON(engine_.Enqueue(std::move(order))));
}

void Server::handleTasks(ApiRequest &, httplib::Response &res) {
  // Written directly: the table can hold thousands of tasks and is polled every second.
  const auto tasks = engine_.GetTasks();
  std::string body;
  body.reserve(tasks.size() * 320 + 4);
  body.push_back('[');
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) {
      body.push_back(',');
    }
    downloader::appendJSON(body, tasks[i]);
  }
  body += "]\n";
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

// The trimmed task id of a {"id": ...} body, or nothing after an error answer.
std::optional<std::string> Server::taskIdFromBody(ApiRequest &req, httplib::Response &res) {
  auto body = req.readBody(kCancelBodyLimit);
  if (!body) {
    writeError(res, 400, body.error().text());
    return std::nullopt;
  }
  std::string id;
  util::json::ObjectDecoder d;
  d.field("id", &id);
  if (auto s = d.decodeFirst(body->data); !s) {
    writeError(res, 400, s.error().text());
    return std::nullopt;
  }
  id = std::string(util::trimSpace(id));
  if (id.empty()) {
    writeError(res, 400, "缺少任务 id");
    return std::nullopt;
  }
  return id;
}

void Server::handleCancelTask(ApiRequest &req, httplib::Response &res) {
  if (auto id = taskIdFromBody(req, res)) {
    util::json::Value v = util::json::Value::object();
    v["success"] = engine_.CancelTask(*id);
    writeJSON(res, v);
  }
}

void Server::handleRetryTask(ApiRequest &req, httplib::Response &res) {
  if (req.raw.method != "POST") {
    res.set_header("Allow", "POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  if (auto id = taskIdFromBody(req, res)) {
    util::json::Value v = util::json::Value::object();
    v["success"] = engine_.RetryTask(*id);
    writeJSON(res, v);
  }
}

void Server::handleClearTasks(ApiRequest &req, httplib::Response &res) {
  // Dropping records changes state: a plain GET (which the origin guard lets through) must
  // not do it.
  if (req.raw.method != "POST") {
    res.set_header("Allow", "POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  util::json::Value v = util::json::Value::object();
  v["removed"] = engine_.ClearCompleted();
  writeJSON(res, v);
}

} // namespace server
