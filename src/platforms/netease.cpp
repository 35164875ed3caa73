/*
 * Searches NetEase for songs, lists the tracks of a playlist, and turns a numeric song id into a
 * play link, lyric text or a cover address. The NetEase class passes interface calls to the free
 * functions, and search and playlist share netEaseSong to read one song. They treat bad data
 * differently: a wrong type in one song fails the whole search, but costs a playlist just that
 * track. Resolving sends no request and builds the link from the id. Lyric and cover look-ups by
 * word start from a one-hit search and give "" on failure.
 */
#include "platforms/netease.h"

#include "util/text.h"

namespace platforms {

using util::json::Reader;
using util::json::Value;

namespace {

// The song search; `prefix` opens the query (the one-hit search sends empty page marks).
std::string searchURL(const PlatformEnv &env, std::string_view prefix, const std::string &word,
                      std::int64_t offset, std::int64_t limit) {
  // "s=" follows the prefix directly, so a prefix must be empty or end in "&". The offset counts
  // songs, not pages.
  return env.hosts.base(net::HostRole::NeteaseWeb) + "/api/search/get/web?" + std::string(prefix) +
         "s=" + net::formEscape(word) + "&type=1&offset=" + std::to_string(offset) +
         "&total=true&limit=" + std::to_string(limit);
}

std::optional<Value> firstHit(const PlatformEnv &env, const std::string &word) {
  return detail::getFirstJSON(netease().channel(), env,
                              searchURL(env, "csrf_token=&hlpretag=&hlposttag=&", word, 0, 1),
                              {{"User-Agent", kWindowsUA}});
}

// Adds no fields of its own; netease() hands out the one shared object.
class NetEase final : public Platform {
public:
  // netEaseSong writes the same "wy" into Source and the ID prefix, and lyricKeyFits relies on the
  // match.
  [[nodiscard]] std::string_view code() const override { return "wy"; }
  [[nodiscard]] std::string_view displayName() const override { return "网易云"; }
  [[nodiscard]] std::string_view latinName() const override { return "NetEase"; }
  [[nodiscard]] util::Result<SearchResult> search(const PlatformEnv &env, const std::string &kw,
                                                  std::int64_t page,
                                                  std::int64_t size) const override {
    return searchNetEase(env, kw, page, size);
  }
  // The resolver makes its own digits test.
  [[nodiscard]] bool resolvesKey(std::string_view) const override { return true; }
  [[nodiscard]] util::Result<ResolveResult> resolveLink(const PlatformEnv &env,
                                                        const std::string &songmid,
                                                        const std::string &) const override {
    // The quality is dropped here, since the link built from an id is the same for all of them.
    return resolveNetEase(env, songmid);
  }
  [[nodiscard]] std::optional<int> crossRank() const override { return 3; }
  // KuGou and KuWo do not override this and keep the base class's page size.
  [[nodiscard]] std::int64_t crossPageSize() const override { return 5; }
  [[nodiscard]] bool lyricKeyFits(std::string_view source,
                                  std::string_view songmid) const override {
    // Digits alone would not do, as KuWo ids are numeric too. Unlike KuWo, an empty source is
    // refused.
    return source == code() && allDigits(songmid);
  }
  [[nodiscard]] std::string lyricByKey(const PlatformEnv &env,
                                       const std::string &songmid) const override {
    return fetchNetEaseLyricByID(env, songmid);
  }
  [[nodiscard]] std::string lyricByWord(const PlatformEnv &env,
                                        const std::string &word) const override {
    return searchAndFetchNetEaseLyric(env, word);
  }
  [[nodiscard]] std::string coverByWord(const PlatformEnv &env,
                                        const std::string &word) const override {
    return searchNetEaseCover(env, word);
  }
  // Pages come from 163.com, media and pictures from 126.net.
  [[nodiscard]] bool ownsHost(std::string_view host) const override {
    return util::containsText(host, "163.com") || util::containsText(host, "126.net");
  }
  [[nodiscard]] std::optional<int> hostRank() const override { return 3; }
  [[nodiscard]] std::string referer(const net::HostTable &hosts) const override {
    return hosts.homePage(net::HostRole::NeteaseWeb);
  }
};

} // namespace

const Platform &netease() {
  static const NetEase p;
  return p;
}

// Reads one song and leaves errors in the caller's Reader, so the caller must test rd.error()
// before trusting the returned song. The separator goes between artist names, and an empty singer
// is left for the caller to fill.
SearchSong netEaseSong(Reader &rd, const Value &song, std::string_view separator) {
  // The function does not stop here: it goes on and returns a song that the caller should drop
  // because of the error.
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
      // A flag is used rather than a test for an empty `singer`, so a blank first name keeps its
      // place: "" and "B" give " / B" in a search, while "A" and "B" give "A / B".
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
  // Tells an absent name from an empty one, which the string alone cannot show. It looks at the
  // JSON, so the earlier move of `name` does no harm.
  s.NameMissing = rd.member(&song, "name") == nullptr;
  s.Singer = std::move(singer);
  s.Album = std::move(album);
  // Integer division drops the remainder: 215999 gives 215.
  s.Duration = duration / 1000;
  s.Cover = std::move(cover);
  s.Songmid = std::to_string(id);
  // A fixed list, not read from the song, so it does not tell which qualities exist for it.
  s.Types = {"128k", "320k", "flac"};
  return s;
}

util::Result<SearchResult> searchNetEase(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize) {
  // Turns a page counted from 1 into a song offset: page 3 at 30 a page starts at 60. Page 0 would
  // give -30 and is raised to 0.
  const std::int64_t offset = std::max<std::int64_t>((page - 1) * pageSize, 0);
  auto doc = detail::getJSON(
      netease().channel(), env, searchURL(env, "", keyword, offset, pageSize),
      {{"User-Agent", kBrowserUA}, {"Referer", env.hosts.base(net::HostRole::NeteaseWeb)}});
  if (!doc) {
    return std::unexpected(doc.error());
  }
  Reader rd;
  SearchResult out;
  const Value *result = rd.object(&*doc, "result");
  rd.get(result, "songCount", out.total);
  if (const Value *songs = rd.array(result, "songs")) {
    for (const Value &song : *songs) {
      SearchSong s = netEaseSong(rd, song, " / ");
      // Stands for "various artists" and is used when the artist list is missing, empty or without
      // names.
      if (s.Singer.empty()) {
        s.Singer = "群星";
      }
      s.NameMissing = false; // a search hit always carries a name, empty or not
      out.list.push_back(std::move(s));
    }
  }
  // Tested after the loop because netEaseSong only records its errors. One odd song thus turns the
  // whole search into an error.
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  return out;
}

util::Result<std::vector<SearchSong>> netEasePlaylist(const PlatformEnv &env,
                                                      const std::string &id) {
  const std::string home = env.hosts.base(net::HostRole::NeteaseWeb);
  auto resp = netease().channel().getWhole(env, home + "/api/playlist/detail?id=" + id,
                                           {{"User-Agent", kBrowserUA}, {"Referer", home}});
  if (!resp) {
    return std::unexpected(resp.error());
  }
  // The status is tested before parsing, and only 200 passes, so an error page is reported by its
  // number and not as a JSON fault.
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
  Reader rd;
  std::vector<SearchSong> out;
  if (const Value *tracks = rd.array(rd.object(&*doc, "result"), "tracks")) {
    for (const Value &track : *tracks) {
      // One odd track (a number where text belongs) must not cost the whole playlist.
      Reader trackReader;
      SearchSong s = netEaseSong(trackReader, track, ", ");
      // The error stays in this track's own Reader, so the track is skipped while the outer one
      // still speaks only for "result" and "tracks".
      if (trackReader.error()) {
        continue;
      }
      // Only a name that is present but empty gets the placeholder ("unknown track"). An absent
      // one stays empty with NameMissing set, so the caller can still tell the two apart.
      if (s.Name.empty() && !s.NameMissing) {
        s.Name = "未知曲目";
      }
      if (s.Singer.empty()) {
        s.Singer = "群星";
      }
      out.push_back(std::move(s));
    }
  }
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  return out;
}

util::Result<ResolveResult> resolveNetEase(const PlatformEnv &env, const std::string &id) {
  // The id goes into the link without escaping, so the digits test must come first. Success means
  // only that the link could be built, not that the song can be played.
  if (!allDigits(id)) {
    return util::fail("无效的网易云 ID");
  }
  return ResolveResult{env.hosts.base(net::HostRole::NeteaseWeb) +
                           "/song/media/outer/url?id=" + id + ".mp3",
                       "128k", "mp3", "网易云直链"};
}

std::string fetchNetEaseLyricByID(const PlatformEnv &env, const std::string &id) {
  auto doc =
      detail::getFirstJSON(netease().channel(), env,
                           env.hosts.base(net::HostRole::NeteaseWeb) +
                               "/api/song/lyric?id=" + net::formEscape(id) + "&lv=1&kv=1&tv=-1",
                           {{"User-Agent", kWindowsUA}});
  if (!doc) {
    return "";
  }
  Reader rd;
  std::string lyric;
  rd.get(rd.object(&*doc, "lrc"), "lyric", lyric);
  // An answer without a lyric leaves the string empty, so it looks the same to the caller as a
  // failure.
  return rd.error() ? "" : lyric;
}

std::string searchAndFetchNetEaseLyric(const PlatformEnv &env, const std::string &word) {
  auto doc = firstHit(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::int64_t id = 0;
  const Value *list = detail::records(rd, rd.object(&*doc, "result"), "songs");
  if (list != nullptr) {
    // All hits are read but only the first id is kept, so a wrong type in a later hit also gives
    // "".
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::int64_t v = 0;
      rd.get(&(*list)[i], "id", v);
      if (i == 0) {
        id = v;
      }
    }
  }
  // The empty list has to be caught here, or the lyric of id 0 would be asked for.
  if (rd.error() || list == nullptr || list->empty()) {
    return "";
  }
  return fetchNetEaseLyricByID(env, std::to_string(id));
}

std::string searchNetEaseCover(const PlatformEnv &env, const std::string &word) {
  auto doc = firstHit(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::string pic;
  const Value *songs = detail::records(rd, rd.object(&*doc, "result"), "songs");
  if (songs != nullptr) {
    for (std::size_t i = 0; i < songs->size(); ++i) {
      std::string v;
      // The picture sits one level down, in the hit's album record.
      rd.get(rd.object(&(*songs)[i], "album"), "picUrl", v);
      if (i == 0) {
        pic = std::move(v);
      }
    }
  }
  // No test for an empty list is needed, since `pic` is then still "", the value that means no
  // cover.
  return rd.error() ? "" : pic;
}

} // namespace platforms
