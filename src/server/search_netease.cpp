/*
 * Fetches NetEase search hits and playlists, and maps the songs of both through netEaseSong. That
 * function notes type errors in the Reader it is given, so the caller decides what an error costs:
 * the search shares one Reader and fails as a whole, while the playlist gives each track its own
 * and skips just the bad ones.
 */
#include "server/search.h"

namespace server {

using util::json::Value;

SearchSong netEaseSong(util::json::Reader &rd, const Value &song, std::string_view separator) {
  // Mapping continues after the error is noted, so callers must check rd before they rely on the
  // song.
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
      // A flag rather than a test for an empty singer: artists "" and "B" with ", " give ", B", so
      // each name keeps its place.
      if (!first) {
        singer += separator;
      }
      singer += artist;
      first = false;
    }
  }
  SearchSong s;
  s.ID = "wy_" + std::to_string(id);
  s.Source = "wy";
  s.Name = std::move(name);
  // Tells an absent name from an empty one, which s.Name alone cannot show.
  s.NameMissing = rd.member(&song, "name") == nullptr;
  s.Singer = std::move(singer);
  s.Album = std::move(album);
  // NetEase gives milliseconds; the division drops the rest, so 215999 becomes 215.
  s.Duration = duration / 1000;
  s.Cover = std::move(cover);
  s.Songmid = std::to_string(id);
  s.Types = {"128k", "320k", "flac"};
  return s;
}

util::Result<SearchResult> searchNetEase(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize) {
  // The service takes an offset, not a page: page 3 with 30 per page skips 60. A page below 1
  // would give a negative offset, so it is held at 0.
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
      SearchSong s = netEaseSong(rd, song, " / ");
      if (s.Singer.empty()) {
        s.Singer = "群星";
      }
      s.NameMissing = false; // a search hit always carries a name, empty or not
      out.list.push_back(std::move(s));
    }
  }
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  return out;
}

util::Result<std::vector<SearchSong>> netEasePlaylist(const PlatformEnv &env,
                                                      const std::string &id) {
  const std::string home = env.hosts.base(net::HostRole::NeteaseWeb);
  // The id goes into the URL as it is, so it must hold only decimal digits.
  auto resp = net::getWhole(env, home + "/api/playlist/detail?id=" + id,
                            {{"User-Agent", search_detail::kBrowserUA}, {"Referer", home}});
  if (!resp) {
    return std::unexpected(resp.error());
  }
  // Checked before parsing, so an error answer with a JSON body is not taken for a playlist.
  if (resp->status != 200) {
    return util::fail("HTTP " + std::to_string(resp->status));
  }
  auto doc = util::json::parse(util::json::validUTF8(resp->body));
  if (!doc) {
    return std::unexpected(doc.error());
  }
  if (!doc->is_object()) {
    return util::fail("playlist answer is not an object");
  }
  util::json::Reader rd;
  std::vector<SearchSong> out;
  if (const Value *tracks = rd.array(rd.object(&*doc, "result"), "tracks")) {
    for (const Value &track : *tracks) {
      // One odd track (a number where text belongs) must not cost the whole playlist.
      util::json::Reader trackReader;
      SearchSong s = netEaseSong(trackReader, track, ", ");
      if (trackReader.error()) {
        continue;
      }
      // Only an empty name gets the placeholder; a missing one stays marked, and toJSON leaves the
      // key out.
      if (s.Name.empty() && !s.NameMissing) {
        s.Name = "未知曲目";
      }
      if (s.Singer.empty()) {
        s.Singer = "群星";
      }
      out.push_back(std::move(s));
    }
  }
  // This Reader saw only "result" and "tracks", so an error here means the answer's outer shape is
  // wrong.
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  return out;
}

} // namespace server
