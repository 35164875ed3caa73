/*
 * Searches QQ Music and fetches its lyrics. A search page is read under a size cap, parsed into
 * raw records with one reader gathering the type errors, and turned into songs only when the reply
 * as a whole holds up. Search failures reach the caller as errors, while a failed lyric look-up is
 * just an empty text. Both kinds of request go out through the channel of the one platform object,
 * so they share its connections and its pacing.
 */
#include "platforms/qq.h"

#include "platforms/lyric_text.h"

namespace platforms {

using util::json::Reader;
using util::json::Value;

namespace {

constexpr std::size_t kTencentBodyCap = 2097152;
constexpr const char *kInvalidData = "QQ 音乐搜索返回了无效数据";

// Keeps the base class's defaults for link resolution and ranks: it resolves no song key, stays
// out of the cross-platform chain, and has no host rank, which makes it a fallback for the
// Referer.
class QQMusic final : public Platform {
public:
  [[nodiscard]] std::string_view code() const override { return "tx"; }
  [[nodiscard]] std::string_view displayName() const override { return "QQ 音乐"; }
  [[nodiscard]] std::string_view latinName() const override { return "QQ"; }
  [[nodiscard]] util::Result<SearchResult> search(const PlatformEnv &env, const std::string &kw,
                                                  std::int64_t page,
                                                  std::int64_t size) const override {
    return searchTencent(env, kw, page, size);
  }
  [[nodiscard]] bool lyricKeyFits(std::string_view source,
                                  std::string_view songmid) const override {
    return source == code() && !songmid.empty();
  }
  [[nodiscard]] std::string lyricByKey(const PlatformEnv &env,
                                       const std::string &songmid) const override {
    return fetchTencentLyricByMid(env, songmid);
  }
  [[nodiscard]] bool searchesByWord() const override { return false; }
  // The Referer of last resort: every host the other platforms do not own.
  [[nodiscard]] bool ownsHost(std::string_view) const override { return true; }
  [[nodiscard]] std::string referer(const net::HostTable &hosts) const override {
    return hosts.homePage(net::HostRole::QqWeb);
  }
};

} // namespace

const Platform &qq() {
  // Built on the first call, which is also when its pacer reads the environment; later changes to
  // those variables have no effect on it.
  static const QQMusic p;
  return p;
}

util::Result<SearchResult> searchTencent(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize) {
  net::HttpRequest req;
  // A page below 1 is asked for as page 1; the page size is sent as given.
  req.url = env.hosts.base(net::HostRole::QqApi) +
            "/soso/fcgi-bin/client_search_cp?p=" + std::to_string(std::max<std::int64_t>(page, 1)) +
            "&n=" + std::to_string(pageSize) + "&w=" + net::formEscape(keyword) +
            "&format=json&new_json=1";
  req.headers = {{"User-Agent", kBrowserUA}, {"Referer", qq().referer(env.hosts)}};
  auto opened = qq().channel().open(env, req);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  auto &resp = **opened;
  if (resp.status() != 200) {
    return util::fail("QQ 音乐搜索失败：HTTP " + std::to_string(resp.status()));
  }
  std::string body;
  char buf[16384];
  // Keeps at most one byte beyond the cap. That byte tells a body of exactly 2097152 bytes, which
  // is accepted, from a longer one, which is refused below.
  while (body.size() <= kTencentBodyCap) {
    auto n = resp.read(buf, sizeof buf);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    body.append(buf, std::min(*n, kTencentBodyCap + 1 - body.size()));
  }
  if (body.size() > kTencentBodyCap) {
    return util::fail("QQ 音乐搜索响应过大");
  }
  return parseTencentSearch(env, body);
}
namespace {

// One hit of the search reply as it comes, before the rules of a SearchSong apply.
struct TencentRecord {
  std::string mid, name, title, album, albumMid, mediaMid;
  std::vector<std::string> singers;
  std::int64_t interval = 0, size128 = 0, size320 = 0, sizeFlac = 0;
};

TencentRecord readTencentRecord(Reader &rd, const Value &rec) {
  TencentRecord r;
  if (!rec.is_object()) {
    // Reading goes on after the error is noted, but parseTencentSearch then refuses the whole
    // reply, so one bad record costs all the hits.
    rd.typeError("list", rec, "record");
  }
  rd.get(&rec, "mid", r.mid);
  rd.get(&rec, "name", r.name);
  rd.get(&rec, "title", r.title);
  rd.get(&rec, "interval", r.interval);
  if (const Value *singers = rd.array(&rec, "singer")) {
    for (const Value &sg : *singers) {
      std::string n;
      if (!sg.is_object()) {
        rd.typeError("singer", sg, "record");
      }
      rd.get(&sg, "name", n);
      // Empty names are kept here; tencentSong skips them when it joins the list.
      r.singers.push_back(std::move(n));
    }
  }
  const Value *album = rd.object(&rec, "album");
  rd.get(album, "name", r.album);
  rd.get(album, "mid", r.albumMid);
  const Value *file = rd.object(&rec, "file");
  rd.get(file, "media_mid", r.mediaMid);
  rd.get(file, "size_128mp3", r.size128);
  rd.get(file, "size_320mp3", r.size320);
  rd.get(file, "size_flac", r.sizeFlac);
  return r;
}

// The song of a record whose mid is a media id.
SearchSong tencentSong(const PlatformEnv &env, const TencentRecord &r) {
  std::string singer;
  // Singers "A", "" and "B" become "A / B", with no separator for the empty one.
  for (const auto &n : r.singers) {
    if (n.empty()) {
      continue;
    }
    if (!singer.empty()) {
      singer += " / ";
    }
    singer += n;
  }
  if (singer.empty()) {
    singer = "群星";
  }
  SearchSong s;
  s.Name = cleanHTMLTags(r.name);
  // Tested after cleaning, so a name made of nothing but markup also gives way to the title.
  if (s.Name.empty()) {
    s.Name = cleanHTMLTags(r.title);
  }
  s.StrMediaMid = isMediaID(r.mediaMid) ? r.mediaMid : "";
  // The album mid becomes part of a path, so only a plain media id is used; otherwise both the mid
  // and the cover stay empty.
  if (isMediaID(r.albumMid)) {
    s.AlbumMid = r.albumMid;
    s.Cover = env.hosts.base(net::HostRole::QqWeb) + "/music/photo_new/T002R500x500M000" +
              r.albumMid + ".jpg";
  }
  if (r.size128 > 0) {
    s.Types.emplace_back("128k");
  }
  if (r.size320 > 0) {
    s.Types.emplace_back("320k");
  }
  if (r.sizeFlac > 0) {
    s.Types.emplace_back("flac");
  }
  // With no positive size reported, the song is still listed as 128k, so Types is never empty.
  if (s.Types.empty()) {
    s.Types.emplace_back("128k");
  }
  s.ID = "tx_" + r.mid;
  s.Source = "tx";
  s.Singer = cleanHTMLTags(singer);
  s.Album = cleanHTMLTags(r.album);
  s.Duration = r.interval;
  s.Songmid = r.mid;
  return s;
}

} // namespace

util::Result<SearchResult> parseTencentSearch(const PlatformEnv &env, std::string_view body) {
  auto doc = util::json::parse(util::json::validUTF8(body));
  if (!doc) {
    return std::unexpected(doc.error());
  }
  util::json::Reader rd;
  std::int64_t code = 0;
  rd.get(&*doc, "code", code);
  const Value *song = rd.object(rd.object(&*doc, "data"), "song");
  std::int64_t total = 0;
  rd.get(song, "totalnum", total);
  const Value *list = rd.array(song, "list");
  std::vector<TencentRecord> records;
  if (list != nullptr) {
    for (const Value &rec : *list) {
      records.push_back(readTencentRecord(rd, rec));
    }
  }
  // One check covers the top level and the nested records, and it comes before any song is built,
  // so a partly mistyped reply yields no partial list.
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  // A missing list is fine only when nothing was found: a total of 0 gives an empty result, a
  // total of 37 without a list is an error.
  if (code != 0 || (list == nullptr && total > 0)) {
    return util::fail(kInvalidData);
  }
  SearchResult out;
  for (const auto &r : records) {
    // Hits without a usable mid are dropped silently, while the total stays as the platform
    // reported it and may exceed what the pages deliver.
    if (isMediaID(r.mid)) {
      out.list.push_back(tencentSong(env, r));
    }
  }
  out.total = total;
  return out;
}

std::string fetchTencentLyricByMid(const PlatformEnv &env, const std::string &mid) {
  auto doc = detail::getFirstJSON(
      qq().channel(), env,
      env.hosts.base(net::HostRole::QqApi) + "/lyric/fcgi-bin/fcg_query_lyric_new.fcg?songmid=" +
          net::formEscape(mid) + "&format=json&nobase64=0&g_tk=5381",
      {{"User-Agent", kBrowserUA},
       {"Referer", env.hosts.base(net::HostRole::QqWeb) + "/portal/player.html"}});
  if (!doc) {
    return "";
  }
  Reader rd;
  std::int64_t retcode = 0; // read for its type only
  std::string lyric;
  rd.get(&*doc, "retcode", retcode);
  rd.get(&*doc, "lyric", lyric);
  // A retcode of the wrong type discards the lyric too, but its value is not looked at.
  if (rd.error() || lyric.empty()) {
    return "";
  }
  auto bytes = decodeBase64(lyric);
  return bytes ? dropBOM(std::move(*bytes)) : "";
}

} // namespace platforms
