/*
 * Searches KuGou for songs and turns a file hash into a play link or lyric text. The KuGou class
 * hands the calls of the Platform interface to the free functions below it, which go back through
 * kugou().channel() for their requests. The hash in a search hit is the key that joins the parts:
 * resolving takes it directly, and a lyric look-up by word first searches for it. Answers are read
 * with a Reader whose error is tested after the reads and before a result leaves. Search and
 * resolve report failures as errors, while lyric and cover look-ups give "".
 */
#include "platforms/kugou.h"

#include <algorithm>

#include "platforms/lyric_text.h"
#include "util/text.h"

namespace platforms {

using util::replaceAll;
using util::json::Reader;
using util::json::Value;

namespace {

// The song search; the full search asks for "&showtype=1" on top.
std::string searchURL(const PlatformEnv &env, const std::string &word, std::int64_t page,
                      std::int64_t pageSize) {
  // Only the keyword is free text and needs escaping. The page number is sent as given and starts
  // at 1, unlike KuWo's, which starts at 0.
  return env.hosts.base(net::HostRole::KugouSearch) +
         "/api/v3/search/song?format=json&keyword=" + net::formEscape(word) +
         "&page=" + std::to_string(page) + "&pagesize=" + std::to_string(pageSize);
}

// The one-hit search of the lyric and cover look-ups.
std::optional<Value> firstHit(const PlatformEnv &env, const std::string &word) {
  return detail::getFirstJSON(kugou().channel(), env, searchURL(env, word, 1, 1),
                              {{"User-Agent", kPlainUA}});
}

// Takes upper and lower case hex digits but no other length: 31 digits, or 32 characters with a
// "g" among them, fail. The length test also turns away the empty string, for which all_of alone
// would be true.
bool isHash32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Adds no fields of its own, so the single object handed out by kugou() can serve all callers
// through its const methods.
class KuGou final : public Platform {
public:
  // searchKuGou writes this same "kg" into Source and into the ID prefix, and lyricKeyFits
  // compares against it. The three must change together.
  [[nodiscard]] std::string_view code() const override { return "kg"; }
  [[nodiscard]] std::string_view displayName() const override { return "酷狗"; }
  [[nodiscard]] std::string_view latinName() const override { return "KuGou"; }
  [[nodiscard]] util::Result<SearchResult> search(const PlatformEnv &env, const std::string &kw,
                                                  std::int64_t page,
                                                  std::int64_t size) const override {
    return searchKuGou(env, kw, page, size);
  }
  // Looser than lyricKeyFits: the key need not look like a hash here, it only has to be there.
  [[nodiscard]] bool resolvesKey(std::string_view songmid) const override {
    return !songmid.empty();
  }
  [[nodiscard]] util::Result<ResolveResult> resolveLink(const PlatformEnv &env,
                                                        const std::string &songmid,
                                                        const std::string &q) const override {
    return resolveKuGouHash(env, songmid, q);
  }
  // KuWo returns 1 and NetEase 3, so a new value must keep the order between the three.
  [[nodiscard]] std::optional<int> crossRank() const override { return 2; }
  [[nodiscard]] bool lyricKeyFits(std::string_view source,
                                  std::string_view songmid) const override {
    return source == code() || isHash32(songmid); // a file hash names a KuGou file anywhere
  }
  [[nodiscard]] std::string lyricByKey(const PlatformEnv &env,
                                       const std::string &songmid) const override {
    return fetchKuGouLyricByHash(env, songmid);
  }
  [[nodiscard]] std::string lyricByWord(const PlatformEnv &env,
                                        const std::string &word) const override {
    return searchAndFetchKuGouLyric(env, word);
  }
  [[nodiscard]] std::string coverByWord(const PlatformEnv &env,
                                        const std::string &word) const override {
    return searchKuGouCover(env, word);
  }
  [[nodiscard]] std::string enlargeCover(std::string address) const override {
    // Uses the same 400 that searchKuGou and searchKuGouCover fill in, so a cover has one size
    // whichever way it was found.
    return replaceAll(std::move(address), "{size}", "400");
  }
  [[nodiscard]] bool ownsHost(std::string_view host) const override {
    return util::containsText(host, "kugou");
  }
  [[nodiscard]] std::optional<int> hostRank() const override { return 2; }
  [[nodiscard]] std::string referer(const net::HostTable &hosts) const override {
    return hosts.homePage(net::HostRole::KugouWeb);
  }
};

} // namespace

// The object is built on the first call, and the language makes that first call thread-safe.
// firstHit above can already use it because the header declares it.
const Platform &kugou() {
  static const KuGou p;
  return p;
}

util::Result<SearchResult> searchKuGou(const PlatformEnv &env, const std::string &keyword,
                                       std::int64_t page, std::int64_t pageSize) {
  auto doc = detail::getJSON(kugou().channel(), env,
                             searchURL(env, keyword, page, pageSize) + "&showtype=1",
                             {{"User-Agent", kBrowserUA}});
  if (!doc) {
    return std::unexpected(doc.error());
  }
  // One Reader serves the whole answer and is asked for its error once, after the loop. A wrong
  // type in a single record therefore fails the whole search.
  Reader rd;
  SearchResult out;
  const Value *data = rd.object(&*doc, "data");
  rd.get(data, "total", out.total);
  if (const Value *info = rd.array(data, "info")) {
    for (const Value &rec : *info) {
      // Reading goes on after this report. The odd song still joins the list, but the error test
      // below then discards the list.
      if (!rec.is_object()) {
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
      // 128k is listed without a test, and either hash is enough for 320k. A record with hash and
      // sqhash but no 320hash gets 128k, 320k and flac.
      if (!hash320.empty() || !hash.empty()) {
        s.Types.emplace_back("320k");
      }
      if (!sqhash.empty()) {
        s.Types.emplace_back("flac");
      }
      if (!cover.empty()) {
        // The JSON parser has already undone a simple "\/", so the outer replacement matters for
        // addresses that were escaped twice: "a\/{size}\/b.jpg" becomes "a/400/b.jpg".
        cover = replaceAll(replaceAll(std::move(cover), "{size}", "400"), "\\/", "/");
      }
      // ID carries the platform prefix, while Songmid keeps the bare hash, the form that
      // resolveKuGouHash and fetchKuGouLyricByHash put into their requests.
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

// Asks for the play info of the hash and judges the answer in order: failed fetch, unreadable
// JSON, wrong types, blank link. Only what passes all four becomes a result.
util::Result<ResolveResult> resolveKuGouHash(const PlatformEnv &env, const std::string &hash,
                                             const std::string &) {
  net::HttpRequest req;
  req.url = env.hosts.base(net::HostRole::KugouPlayinfo) +
            "/app/i/getSongInfo.php?cmd=playInfo&hash=" + net::formEscape(hash);
  req.headers = {{"User-Agent", kBrowserUA}};
  auto resp = kugou().channel().fetch(env, req, net::kMaxPlatformBody);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  auto doc = util::json::parseFirst(util::json::validUTF8(resp->body));
  if (!doc) {
    return std::unexpected(doc.error());
  }
  Reader rd;
  std::string url, error, fileName;
  double bitRate = 0;
  rd.get(&*doc, "url", url);
  rd.get(&*doc, "error", error);
  rd.get(&*doc, "fileName", fileName);
  // Whole and fractional numbers are both taken as double, while a bitRate sent as text is a type
  // error that fails the resolve. Without the field the value stays 0.
  rd.each(&*doc, "bitRate", [&](const Value &v) {
    if (v.is_number()) {
      bitRate = v.get<double>();
    } else {
      rd.typeError("bitRate", v, "number");
    }
  });
  std::int64_t privilege = 0;
  rd.get(&*doc, "privilege", privilege);
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  // A link of blanks counts as missing. The platform's own error text, which may be empty, ends
  // the message.
  if (util::trimSpace(url).empty()) {
    return util::fail("酷狗直链不可用: " + error);
  }
  // The label follows the rate in the answer, not the quality asked for: 320 gives "320k", while
  // 128 or an absent rate (0) gives "128k".
  return ResolveResult{url, bitRate >= 300 ? "320k" : "128k", detectURLFormat(url), "酷狗直链"};
}

// Takes two requests: the first lists lyric candidates for the hash, the second downloads one by
// its id and access key.
std::string fetchKuGouLyricByHash(const PlatformEnv &env, const std::string &hash) {
  const std::string base = env.hosts.base(net::HostRole::KugouLyric);
  const net::HeaderList ua{{"User-Agent", kPlainUA}};
  auto found = detail::getFirstJSON(
      kugou().channel(), env,
      base + "/search?ver=1&man=yes&client=mobi&keyword=&duration=&hash=" + net::formEscape(hash),
      ua);
  if (!found) {
    return "";
  }
  Reader rd;
  std::string id, accessKey;
  const Value *list = detail::records(rd, &*found, "candidates");
  if (list != nullptr) {
    // Only the first candidate is kept, but all are read, so a wrong type in a later one also ends
    // the look-up with "".
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string a, b;
      rd.get(&(*list)[i], "id", a);
      rd.get(&(*list)[i], "accesskey", b);
      if (i == 0) {
        id = std::move(a);
        accessKey = std::move(b);
      }
    }
  }
  // Without the empty-list test the download would be asked for with a blank id and access key.
  if (rd.error() || list == nullptr || list->empty()) {
    return "";
  }
  auto got = detail::getFirstJSON(kugou().channel(), env,
                                  base + "/download?ver=1&client=mobi&id=" + net::formEscape(id) +
                                      "&accesskey=" + net::formEscape(accessKey) + "&fmt=lrc",
                                  ua);
  if (!got) {
    return "";
  }
  Reader rd2;
  std::string content, charset;
  rd2.get(&*got, "content", content);
  rd2.get(&*got, "charset", charset);
  if (rd2.error() || content.empty()) {
    return "";
  }
  // The content arrives as Base64. The decoded bytes need not be UTF-8, so the charset goes along
  // to kugouLyricText, which picks the decoding.
  auto bytes = decodeBase64(content);
  if (!bytes) {
    return "";
  }
  return kugouLyricText(std::move(*bytes), charset);
}

std::string searchAndFetchKuGouLyric(const PlatformEnv &env, const std::string &word) {
  auto doc = firstHit(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  auto hash = detail::firstRecordString(rd, rd.object(&*doc, "data"), "info", "hash");
  // The hash is tested before it is dereferenced, and a type error anywhere in the reads wins over
  // a hash that was found.
  return hash && !rd.error() ? fetchKuGouLyricByHash(env, *hash) : "";
}

// Needs one request only, since the search hit itself holds the picture address. The "{size}"
// placeholder must be filled before the address can be used.
std::string searchKuGouCover(const PlatformEnv &env, const std::string &word) {
  auto doc = firstHit(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  auto cover =
      detail::firstRecordString(rd, rd.object(&*doc, "data"), "info", "album_sizable_cover");
  return cover && !rd.error() ? replaceAll(std::move(*cover), "{size}", "400") : "";
}

} // namespace platforms
