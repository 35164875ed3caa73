/*
 * Turns a playlist id from the query into {"list", "total"} with one NetEase fetch. A bad id is a
 * 400 before any request goes out; a failed fetch is a 502.
 */
#include <algorithm>

#include "platforms/netease.h"
#include "server/server.h"
#include "util/text.h"

namespace server {

void Server::handlePlaylist(ApiRequest &req, httplib::Response &res) {
  const std::string id(util::trimSpace(queryParam(req.raw, "id")));
  // The empty test is needed because all_of is true for an empty string. Up to 20 ASCII digits
  // pass.
  if (id.empty() || id.size() > 20 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    writeError(res, 400, "歌单 ID 无效");
    return;
  }
  auto tracks = platforms::netEasePlaylist(platformEnv(), id);
  if (!tracks) {
    // An answer past the platform bound says so; other failures keep the plain message.
    writeError(res, 502,
               tracks.error().is(util::ErrorKind::TooLarge)
                   ? "歌单获取失败：" + tracks.error().text()
                   : std::string("歌单获取失败"));
    return;
  }
  util::json::Value list = util::json::Value::array();
  for (const auto &song : *tracks) {
    list.push_back(platforms::toJSON(song));
  }
  util::json::Value out = util::json::Value::object();
  out["list"] = std::move(list);
  // Counted from tracks, as list has already been moved from.
  out["total"] = tracks->size();
  writeJSON(res, out);
}

} // namespace server
