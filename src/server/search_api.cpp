#include <httplib.h>

#include <charconv>

#include "resolve/search.h"
#include "server/server.h"
#include "util/text.h"

namespace server {

namespace {

// A decimal integer as the query carries it; nullopt when it is not one.
std::optional<std::int64_t> parseDecimal(const std::string &s) {
  std::int64_t v = 0;
  const char *b = s.data();
  const char *e = s.data() + s.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && (*b == '-' || *b == '+')) {
      return std::nullopt;
    }
  }
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || b == e) {
    return std::nullopt;
  }
  return v;
}

} // namespace

void Server::handleSearch(ApiRequest &req, httplib::Response &res) {
  const auto &q = req.raw;
  const std::string keyword(util::trimSpace(queryParam(q, "keyword")));
  util::json::Value out = util::json::Value::object();
  if (keyword.empty()) {
    out["list"] = util::json::Value::array();
    out["total"] = 0;
    writeJSON(res, out);
    return;
  }
  const std::string source(util::trimSpace(queryParam(q, "source")));
  std::int64_t page = parseDecimal(queryParam(q, "page")).value_or(1);
  if (page < 1) {
    page = 1;
  }
  std::int64_t pageSize = parseDecimal(queryParam(q, "pagesize")).value_or(30);
  if (pageSize < 1 || pageSize > 100) {
    pageSize = 30;
  }
  const auto result = resolve::searchSongs(platformEnv(), source, keyword, page, pageSize);
  if (result.list.empty()) {
    out["list"] = nullptr;
  } else {
    util::json::Value list = util::json::Value::array();
    for (const auto &s : result.list) {
      list.push_back(platforms::toJSON(s));
    }
    out["list"] = std::move(list);
  }
  out["total"] = result.total;
  writeJSON(res, out);
}

} // namespace server
