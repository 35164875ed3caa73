#include <httplib.h>

#include "downloader/engine.h"
#include "net/url.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/text.h"

namespace server {
namespace {

constexpr std::size_t kDownloadBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kCancelBodyLimit = 64 * 1024;

bool onlyDotsAndBlanks(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = util::decodeRune(s, i);
    if (d.rune != '.' && !util::isSpaceRune(d.rune)) {
      return false;
    }
    i += d.length;
  }
  return true;
}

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

  order.URL = std::string(util::trimSpace(order.URL));
  if (order.URL.empty()) {
    writeError(res, 400, "缺少音频直链 url");
    return;
  }
  auto link = net::parseUrl(order.URL);
  if (!link || (link->scheme != "http" && link->scheme != "https") || link->host.empty()) {
    writeError(res, 400, "音频直链格式不正确，仅支持 http/https");
    return;
  }

  order.Format = util::toLower(util::trimSpace(order.Format));
  if (order.Format.empty()) {
    order.Format = "mp3";
  }
  if (order.Format != "mp3" && order.Format != "flac") {
    writeError(res, 400, "不支持的音频格式，仅支持 mp3 / flac");
    return;
  }

  order.FileName = std::string(util::trimSpace(order.FileName));
  if (order.FileName.empty()) {
    const std::string singer(util::trimSpace(order.Singer));
    const std::string title(util::trimSpace(order.Title));
    if (!singer.empty() && !title.empty()) {
      order.FileName = singer + " - " + title;
    } else {
      order.FileName = singer.empty() ? title : singer;
    }
  }
  if (order.FileName.empty() || onlyDotsAndBlanks(order.FileName)) {
    writeError(res, 400, "缺少有效文件名（fileName 或 title / singer）");
    return;
  }
  if (order.SaveDir.empty()) {
    order.SaveDir = defaultDir_;
  }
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
