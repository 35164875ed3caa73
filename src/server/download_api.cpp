#include <httplib.h>

#include "downloader/engine.h"
#include "server/client_watch.h"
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
  rememberFolder(order.SaveDir);
  // An order may wait for room in a full queue; a client that goes away meanwhile takes it
  // back, and one more than the engine lets wait is refused at once.
  const ClientWatch watch(req.raw);
  auto task = engine_.Enqueue(std::move(order), watch.token());
  if (!task) {
    writeError(res, 503, task.error().text());
    return;
  }
  writeJSON(res, downloader::toJSON(*task));
}

void Server::handleTasks(ApiRequest &, httplib::Response &res) {
  // Written by the engine: the table can hold thousands of tasks and is polled every second.
  // Moved in: set_content would copy the megabytes of a large table once more.
  res.body = engine_.TasksJSON();
  res.set_header("Content-Type", "application/json; charset=utf-8");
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
    // A retry that finds the queue full waits like a new order, under the same bound, and a
    // client that goes away meanwhile takes it back.
    const ClientWatch watch(req.raw);
    auto retried = engine_.RetryTask(*id, watch.token());
    if (!retried) {
      writeError(res, 503, retried.error().text());
      return;
    }
    util::json::Value v = util::json::Value::object();
    v["success"] = *retried;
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
