/*
 * Searches KuGou with one GET and maps each record of "data"."info" to a SearchSong. A single
 * Reader collects type errors over the whole answer and is checked once at the end, so one badly
 * typed field fails the entire search.
 */
#include "server/search.h"
#include "util/text.h"

namespace server {

using util::replaceAll;
using util::json::Value;

util::Result<SearchResult> searchKuGou(const PlatformEnv &env, const std::string &keyword,
                                       std::int64_t page, std::int64_t pageSize) {
  const std::string url = env.hosts.base(net::HostRole::KugouSearch) +
                          "/api/v3/search/song?format=json&keyword=" + net::formEscape(keyword) +
                          "&page=" + std::to_string(page) +
                          "&pagesize=" + std::to_string(pageSize) + "&showtype=1";
  auto doc = search_detail::getJSON(env, url, {{"User-Agent", search_detail::kBrowserUA}});
  if (!doc) {
    return std::unexpected(doc.error());
  }
  util::json::Reader rd;
  SearchResult out;
  const Value *data = rd.object(&*doc, "data");
  rd.get(data, "total", out.total);
  if (const Value *info = rd.array(data, "info")) {
    for (const Value &rec : *info) {
      if (!rec.is_object()) {
        // Only noted; the loop goes on, but the check after it then discards the whole result.
        rd.typeError("info", rec, "record");
      }
      std::string hash, name, singer, album, sqhash, hash320, cover;
      std::int64_t duration = 0;
      rd.get(&rec, "hash", hash);
      rd.get(&rec, "songname", name);
      rd.get(&rec, "singername", singer);
      rd.get(&rec, "album_name", album);
      rd.get(&rec, "duration", duration);
      rd.get(&rec, "sqhash", sqhash);
      rd.get(&rec, "320hash", hash320);
      rd.get(rd.object(&rec, "trans_param"), "union_cover", cover);

      SearchSong s;
      s.Types = {"128k"};
      // Either hash is enough for 320k: a record with just "hash" gets 128k and 320k. flac needs
      // an sqhash.
      if (!hash320.empty() || !hash.empty()) {
        s.Types.emplace_back("320k");
      }
      if (!sqhash.empty()) {
        s.Types.emplace_back("flac");
      }
      if (!cover.empty()) {
        // Fills in the size and turns any leftover "\/" into "/": "\/{size}\/a.jpg" becomes
        // "/400/a.jpg".
        cover = replaceAll(replaceAll(std::move(cover), "{size}", "400"), "\\/", "/");
      }
      // The ID carries the platform prefix, while Songmid keeps the bare hash.
      s.ID = "kg_" + hash;
      s.Source = "kg";
      s.Name = cleanHTMLTags(name);
      s.Singer = cleanHTMLTags(singer);
      s.Album = cleanHTMLTags(album);
      s.Duration = duration;
      s.Cover = std::move(cover);
      s.Songmid = hash;
      out.list.push_back(std::move(s));
    }
  }
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  return out;
}

} // namespace server
