/*
 * Searches KuWo for songs and turns a song id into a play link, lyric text or a cover address,
 * with the KuWo class passing interface calls to the free functions. Search answers may come with
 * single quotes instead of valid JSON: the full search decodes the body as it is and repairs the
 * quotes only if that fails, whereas the one-hit search repairs them at once. The full search
 * strips the id down to the form that the digits tests accept. Search can return hits together
 * with a problem text, and lyric and cover look-ups give "" on failure.
 */
#include "platforms/kuwo.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "platforms/lyric_text.h"
#include "util/text.h"

namespace platforms {

using util::replaceFirst;
using util::json::Reader;
using util::json::Value;

namespace {

// `pn` counts pages from 0: searchKuWo subtracts one from its page, and firstHit passes 0
// directly.
std::string searchURL(const PlatformEnv &env, const std::string &word, std::int64_t pn,
                      std::int64_t rn) {
  return env.hosts.base(net::HostRole::KuwoSearch) + "/r.s?client=kt&all=" + net::formEscape(word) +
         "&pn=" + std::to_string(pn) + "&rn=" + std::to_string(rn) +
         "&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1";
}

// KuWo's search answers with single quotes: every one becomes a double quote.
std::string withDoubleQuotes(std::string body) {
  // Apostrophes inside values change too, so {'a':'b'} becomes valid JSON while a text holding
  // "Don't" gains a stray quote. That is the reason to decode the untouched body first where it
  // may already be valid.
  std::replace(body.begin(), body.end(), '\'', '"');
  return body;
}

// The one-hit search of the lyric and cover look-ups, decoded after the quote repair.
std::optional<Value> firstHit(const PlatformEnv &env, const std::string &word) {
  auto resp =
      kuwo().channel().getWhole(env, searchURL(env, word, 0, 1), {{"User-Agent", kWindowsUA}});
  if (!resp) {
    return std::nullopt;
  }
  return detail::decodeObject(withDoubleQuotes(std::move(resp->body)), true);
}

// The whole text must be a number that fits: "215" gives 215 and "-3" gives -3, while "", "12a"
// and an overflowing number give 0.
std::int64_t decimalOrZero(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed here. The test for a minus keeps
  // "+-5" from turning into a valid -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') {
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) ? v : 0;
}

// All fields are text, numbers included: the duration is converted later by decimalOrZero. A field
// that was not read stays empty.
struct KuWoRecord {
  std::string name, artist, album, duration, id, minfo, mvpic, albumpicShort;
};

// Can be filled by two decodes in a row, so after a failed second one it may still hold what the
// first one read.
struct KuWoAnswer {
  std::string total;
  std::vector<KuWoRecord> records;
};

// Fills what it can; returns false when the text is not JSON or a value has the wrong type.
bool decodeKuWo(std::string_view text, KuWoAnswer &a) {
  auto doc = util::json::parse(util::json::validUTF8(text));
  if (!doc) {
    return false; // syntax errors fill nothing
  }
  Reader rd;
  rd.get(&*doc, "TOTAL", a.total);
  if (const Value *list = rd.array(&*doc, "abslist")) {
    // A later decode replaces the list as a whole.
    a.records.assign(list->size(), KuWoRecord{});
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Value &rec = (*list)[i];
      // The blank record set up for this index stays in the list, the remaining entries are still
      // read, and the decode as a whole reports false.
      if (!rec.is_object()) {
        rd.typeError("abslist", rec, "record");
        continue;
      }
      KuWoRecord &r = a.records[i];
      rd.get(&rec, "SONGNAME", r.name);
      rd.get(&rec, "ARTIST", r.artist);
      rd.get(&rec, "ALBUM", r.album);
      rd.get(&rec, "DURATION", r.duration);
      rd.get(&rec, "DC_TARGETID", r.id);
      rd.get(&rec, "MINFO", r.minfo);
      rd.get(&rec, "hts_MVPIC", r.mvpic);
      rd.get(&rec, "web_albumpic_short", r.albumpicShort);
    }
  }
  // False does not mean empty: the records read so far stay in `a`, and searchKuWo makes use of
  // them.
  return !rd.error();
}

// A hit's cover: the MV picture in the 500 folder, else the album picture on the image host.
std::string hitCover(const PlatformEnv &env, const KuWoRecord &r) {
  // An MV picture outside the 120 folder keeps its address unchanged and still wins over the album
  // picture.
  std::string cover = replaceFirst(r.mvpic, "/star/albumcover/120/", "/star/albumcover/500/");
  if (cover.empty() && !r.albumpicShort.empty()) {
    cover = env.hosts.base(net::HostRole::KuwoImage) + "/star/albumcover/" + r.albumpicShort;
    // The short path begins with its size folder, so "120/x/y.jpg" ends up under
    // "/star/albumcover/500/x/y.jpg". A path with none of the three folders keeps its own.
    for (const char *folder :
         {"/star/albumcover/120/", "/star/albumcover/240/", "/star/albumcover/300/"}) {
      cover = replaceFirst(std::move(cover), folder, "/star/albumcover/500/");
    }
  }
  return cover;
}

// Compiled once, on first use. The first group keeps host and path, the second the slash after the
// size, and only the number between them is replaced.
const RE2 &coverSize() {
  static const RE2 re(R"((img\d*\.kuwo\.cn/star/albumcover)/(?:120|240|300)(/))",
                      RE2::Latin1); // bytes, so any address can be matched
  return re;
}

class KuWo final : public Platform {
public:
  // Must match the Source and the "kw_" prefix written by searchKuWo, since lyricKeyFits compares
  // a song's source with it.
  [[nodiscard]] std::string_view code() const override { return "kw"; }
  [[nodiscard]] std::string_view displayName() const override { return "酷我"; }
  [[nodiscard]] std::string_view latinName() const override { return "KuWo"; }
  [[nodiscard]] util::Result<SearchResult> search(const PlatformEnv &env, const std::string &kw,
                                                  std::int64_t page,
                                                  std::int64_t size) const override {
    return searchKuWo(env, kw, page, size);
  }
  // KuWo ids are plain numbers, so a KuGou hash with letters in it is turned away before a request
  // is made.
  [[nodiscard]] bool resolvesKey(std::string_view songmid) const override {
    return allDigits(songmid);
  }
  [[nodiscard]] util::Result<ResolveResult> resolveLink(const PlatformEnv &env,
                                                        const std::string &songmid,
                                                        const std::string &q) const override {
    return resolveKuWo(env, songmid, q);
  }
  [[nodiscard]] std::optional<int> crossRank() const override { return 1; }
  [[nodiscard]] bool lyricKeyFits(std::string_view source,
                                  std::string_view songmid) const override {
    // A key without a source is taken as KuWo's. A named foreign source is refused even when its
    // key is numeric, because NetEase ids are digits too.
    return (source == code() || source.empty()) && allDigits(songmid);
  }
  [[nodiscard]] std::string lyricByKey(const PlatformEnv &env,
                                       const std::string &songmid) const override {
    return fetchKuWoLyricByMusicID(env, songmid);
  }
  [[nodiscard]] std::string lyricByWord(const PlatformEnv &env,
                                        const std::string &word) const override {
    return searchAndFetchKuWoLyric(env, word);
  }
  [[nodiscard]] std::string coverByWord(const PlatformEnv &env,
                                        const std::string &word) const override {
    return searchKuWoCover(env, word);
  }
  [[nodiscard]] std::string enlargeCover(std::string address) const override {
    return enlargeKuWoCover(std::move(address));
  }
  [[nodiscard]] bool ownsHost(std::string_view host) const override {
    return util::containsText(host, "kuwo");
  }
  [[nodiscard]] std::optional<int> hostRank() const override { return 1; }
  [[nodiscard]] std::string referer(const net::HostTable &hosts) const override {
    return hosts.homePage(net::HostRole::KuwoWeb);
  }
};

} // namespace

const Platform &kuwo() {
  static const KuWo p;
  return p;
}

std::string enlargeKuWoCover(std::string address) {
  // All matches are rewritten in place. 500 is not among the sizes the pattern looks for, so a
  // second pass finds nothing to change.
  RE2::GlobalReplace(&address, coverSize(), R"(\1/500\2)");
  return address;
}

// Only a failed fetch is returned as an error. A bad status or an unreadable body goes into
// `problem`, next to whatever hits could be read.
util::Result<SearchResult> searchKuWo(const PlatformEnv &env, const std::string &keyword,
                                      std::int64_t page, std::int64_t pageSize) {
  // Page 1 becomes 0, page 3 becomes 2, and pages below 1 are held at 0.
  auto resp = kuwo().channel().getWhole(
      env, searchURL(env, keyword, std::max<std::int64_t>(page - 1, 0), pageSize),
      {{"User-Agent", kWindowsUA}});
  if (!resp) {
    return std::unexpected(resp.error());
  }
  KuWoAnswer a;
  SearchResult out;
  // The body is moved only in the second attempt, after the first has finished with it. If the
  // repaired text is no longer JSON, records from the first attempt survive, and no problem is
  // noted as long as there are some.
  if (!decodeKuWo(resp->body, a)) {
    // The second attempt's outcome is not checked: what it filled is used.
    if (!decodeKuWo(withDoubleQuotes(std::move(resp->body)), a) && a.records.empty()) {
      out.problem = "无法解析平台的响应";
    }
  }
  // Comes after the decoding, so a bad status replaces the parse message. The records are still
  // turned into songs.
  if (resp->status < 200 || resp->status > 299) {
    out.problem = "HTTP " + std::to_string(resp->status);
  }
  for (const auto &r : a.records) {
    SearchSong s;
    std::string id = r.id;
    // "MUSIC_123" becomes "123", the digits-only form that resolvesKey and lyricKeyFits ask for.
    if (id.starts_with("MUSIC_")) {
      id.erase(0, 6);
    }
    // 128k and 320k are listed for every hit. Flac needs one of the two marks in the record's
    // MINFO text.
    s.Types = {"128k", "320k"};
    if (r.minfo.find("format:flac") != std::string::npos ||
        r.minfo.find("alflac") != std::string::npos) {
      s.Types.emplace_back("flac");
    }
    s.ID = "kw_" + id;
    s.Source = "kw";
    s.Name = cleanHTMLTags(r.name);
    s.Singer = cleanHTMLTags(r.artist);
    s.Album = cleanHTMLTags(r.album);
    s.Duration = decimalOrZero(r.duration);
    s.Cover = hitCover(env, r);
    s.Songmid = std::move(id);
    out.list.push_back(std::move(s));
  }
  out.total = decimalOrZero(a.total);
  return out;
}

util::Result<ResolveResult> resolveKuWo(const PlatformEnv &env, const std::string &id,
                                        const std::string &quality) {
  // Any quality but "128k" asks for 320k, "flac" included. The label of the result follows this
  // request, as the answer is a bare link that names no rate.
  const std::string br = quality == "128k" ? "" : "320k";
  net::HttpRequest req;
  req.url = env.hosts.base(net::HostRole::KuwoLink) +
            "/anti.s?type=convert_url&rid=" + net::formEscape(id) + "&format=mp3&br=" + br +
            "&response=url";
  req.headers = {{"User-Agent", kBrowserUA}};
  auto resp = kuwo().channel().fetch(env, req, 2048);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  // The answer is plain text, not JSON. Trimming has to come first, as a leading line break would
  // fail the prefix test and a trailing one would end up in the link.
  const std::string text(util::trimSpace(resp->body));
  // The prefix covers https as well. Anything else is taken as the platform's message and passed
  // on in the error.
  if (!text.starts_with("http")) {
    return util::fail("酷我直链解析失败: " + text);
  }
  return ResolveResult{text, br == "320k" ? "320k" : "128k", detectURLFormat(text), "酷我直链"};
}

// Builds the LRC text from the timed lines in the order of the answer. The mobile base address
// serves both as the start of the request and as its Referer.
std::string fetchKuWoLyricByMusicID(const PlatformEnv &env, const std::string &id) {
  const std::string mobile = env.hosts.base(net::HostRole::KuwoMobile);
  auto doc = detail::getFirstJSON(
      kuwo().channel(), env,
      mobile + "/newh5/singles/songinfoandlrc?musicId=" + net::formEscape(id),
      {{"User-Agent",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15"},
       {"Referer", mobile}});
  if (!doc) {
    return "";
  }
  Reader rd;
  const Value *list = detail::records(rd, rd.object(&*doc, "data"), "lrclist");
  std::string out;
  if (list != nullptr) {
    for (const Value &e : *list) {
      std::string time, text;
      rd.get(&e, "time", time);
      rd.get(&e, "lineLyric", text);
      // A line without a time is not dropped: its empty text counts as 0, so it starts with
      // [00:00.00].
      out += kuwoLyricLine(time, text);
    }
  }
  // Lines gathered before or after a wrong type are given up together, so a lyric with gaps is not
  // returned.
  if (rd.error()) {
    return "";
  }
  return out;
}

std::string searchAndFetchKuWoLyric(const PlatformEnv &env, const std::string &word) {
  auto doc = firstHit(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  auto id = detail::firstRecordString(rd, &*doc, "abslist", "DC_TARGETID");
  return id && !rd.error() ? fetchKuWoLyricByMusicID(env, *id) : "";
}

// Prefers the album picture and falls back to the MV picture, the reverse of hitCover. All hits
// are read but only the first supplies the pictures, so a wrong type in any of them gives "".
std::string searchKuWoCover(const PlatformEnv &env, const std::string &word) {
  auto doc = firstHit(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::string shortPic, mvPic;
  const Value *items = detail::records(rd, &*doc, "abslist");
  if (items != nullptr) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      std::string a, b;
      rd.get(&(*items)[i], "web_albumpic_short", a);
      rd.get(&(*items)[i], "hts_MVPIC", b);
      if (i == 0) {
        shortPic = std::move(a);
        mvPic = std::move(b);
      }
    }
  }
  if (rd.error()) {
    return "";
  }
  // The size folder stays as it came, whereas hitCover asks for 500.
  if (!shortPic.empty()) {
    return env.hosts.base(net::HostRole::KuwoImage) + "/star/albumcover/" + shortPic;
  }
  return mvPic;
}

} // namespace platforms
