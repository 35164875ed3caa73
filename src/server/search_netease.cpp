#include "server/search.h"

namespace server {

using util::json::Value;

util::Result<SearchResult> searchNetEase(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize) {
  const std::int64_t offset = std::max<std::int64_t>((page - 1) * pageSize, 0);
  const std::string home = env.hosts.base(net::HostRole::NeteaseWeb);
  const std::string url = home + "/api/search/get/web?s=" + net::formEscape(keyword) +
                          "&type=1&offset=" + std::to_string(offset) +
                          "&total=true&limit=" + std::to_string(pageSize);
  auto doc = search_detail::getJSON(env, url,
                                    {{"User-Agent", search_detail::kBrowserUA}, {"Referer", home}});
  if (!doc) {
    return std::unexpected(doc.error());
  }
  util::json::Reader rd;
  SearchResult out;
  const Value *result = rd.object(&*doc, "result");
  rd.get(result, "songCount", out.total);
  if (const Value *songs = rd.array(result, "songs")) {
    for (const Value &song : *songs) {
      if (!song.is_object()) {
        rd.typeError("songs", song, "record");
      }
      std::int64_t id = 0;
      std::int64_t duration = 0;
      std::string name, album, cover;
      rd.get(&song, "id", id);
      rd.get(&song, "name", name);
      rd.get(&song, "duration", duration);
      const Value *albumRec = rd.object(&song, "album");
      rd.get(albumRec, "name", album);
      rd.get(albumRec, "picUrl", cover);
      std::string singer;
      bool first = true;
      if (const Value *artists = rd.array(&song, "artists")) {
        for (const Value &a : *artists) {
          std::string artist;
          if (!a.is_object()) {
            rd.typeError("artists", a, "record");
          }
          rd.get(&a, "name", artist);
          if (!first) {
            singer += " / ";
          }
          singer += artist;
          first = false;
        }
      }
      if (singer.empty()) {
        singer = "群星";
      }
      SearchSong s;
      s.ID = "wy_" + std::to_string(id);
      s.Source = "wy";
      s.Name = std::move(name);
      s.Singer = std::move(singer);
      s.Album = std::move(album);
      s.Duration = duration / 1000;
      s.Cover = std::move(cover);
      s.Songmid = std::to_string(id);
      s.Types = {"128k", "320k", "flac"};
      out.list.push_back(std::move(s));
    }
  }
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  return out;
}

} // namespace server
