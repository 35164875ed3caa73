/*
 * Answers a lyric request with {"lyric": ...}. The four query values are trimmed first, so a title
 * of spaces counts as missing; with neither songmid nor title the reply is a 400 and the lookup is
 * not asked.
 */
#include "downloader/lyrics.h"
#include "server/server.h"
#include "util/text.h"

namespace server {

void Server::handleLyric(ApiRequest &req, httplib::Response &res) {
  auto param = [&](std::string_view key) {
    return std::string(util::trimSpace(queryParam(req.raw, key)));
  };
  const std::string source = param("source");
  const std::string songmid = param("songmid");
  const std::string title = param("title");
  const std::string singer = param("singer");
  if (songmid.empty() && title.empty()) {
    writeError(res, 400, "缺少 title 或 songmid，无法获取歌词");
    return;
  }
  util::json::Value out = util::json::Value::object();
  out["lyric"] = lookup_->FetchLyric({}, source, songmid, title, singer);
  writeJSON(res, out);
}

} // namespace server
