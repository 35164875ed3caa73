/*
 * Reads and changes the engine's limit on concurrent downloads; GET and HEAD report it, POST sets
 * it and answers with the value then in force.
 */
#include <httplib.h>

#include "downloader/engine.h"
#include "server/server.h"

namespace server {
namespace {

constexpr std::size_t kConcurrencyBodyLimit = 64 * 1024;
constexpr const char *kBadLimit = "并发数须为 1 到 5 的整数";

void writeLimit(httplib::Response &res, int limit) {
  util::json::Value v = util::json::Value::object();
  v["maxConcurrent"] = limit;
  writeJSON(res, v);
}

} // namespace

void Server::handleConcurrency(ApiRequest &req, httplib::Response &res) {
  const std::string &method = req.raw.method;
  if (method == "GET" || method == "HEAD") {
    writeLimit(res, engine_.MaxConcurrent());
    return;
  }
  if (method != "POST") {
    res.set_header("Allow", "GET, POST");
    writeError(res, 405, "不支持的请求方法");
    return;
  }
  auto body = req.readBody(kConcurrencyBodyLimit);
  // Kept in 64 bits until the range check has passed: narrowed to int first, 4294967297 would
  // typically become 1 and be accepted. A body without the field leaves 0, which is refused too.
  std::int64_t limit = 0;
  util::json::ObjectDecoder d;
  d.field("maxConcurrent", &limit);
  if (!body || body->overLimit || !d.decodeText(body->data) || limit < 1 ||
      limit > downloader::Engine::kMaxWorkers) {
    writeError(res, 400, kBadLimit);
    return;
  }
  engine_.SetMaxConcurrent(static_cast<int>(limit));
  writeLimit(res, engine_.MaxConcurrent());
}

} // namespace server
