/*
 * Searches KuWo with one GET, decodes the answer into plain string records and maps those to
 * SearchSong. Decoding may run twice into the same KuWoAnswer, the second time on text with its
 * quotes replaced. Only a transport failure is returned as an error; an answer that cannot be
 * decoded gives whatever was filled in, possibly no hits.
 */
#include <algorithm>
#include <charconv>

#include "server/search.h"
#include "util/text.h"

namespace server {

using util::replaceFirst;
using util::json::Value;

namespace {

std::int64_t decimalOrZero(std::string_view s) {
  // Drops one leading plus, so "+12" gives 12; "+-1" keeps its plus and ends as 0.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') {
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty, overflowing or partly numeric text counts as 0, so "3:20" is 0 and not 3.
  return (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) ? v : 0;
}

// Holds the fields as text, just as they are read; the duration becomes a number only in
// searchKuWo.
struct KuWoRecord {
  std::string name, artist, album, duration, id, minfo, mvpic, albumpicShort;
};

struct KuWoAnswer {
  std::string total;
  std::vector<KuWoRecord> records;
  bool hasList = false;
};

// Fills what it can; returns false when the text is not JSON or a value has the wrong type.
bool decodeKuWo(std::string_view text, KuWoAnswer &a) {
  auto doc = util::json::parse(util::json::validUTF8(text));
  if (!doc) {
    return false; // syntax errors fill nothing
  }
  util::json::Reader rd;
  rd.get(&*doc, "TOTAL", a.total);
  if (const Value *list = rd.array(&*doc, "abslist")) {
    // A later decode replaces the list as a whole.
    a.records.assign(list->size(), KuWoRecord{});
    a.hasList = true;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Value &rec = (*list)[i];
      if (!rec.is_object()) {
        rd.typeError("abslist", rec, "record");
        // The record stays blank at its index, and the noted error makes the function return
        // false.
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
  return !rd.error();
}

} // namespace

util::Result<SearchResult> searchKuWo(const PlatformEnv &env, const std::string &keyword,
                                      std::int64_t page, std::int64_t pageSize) {
  // KuWo counts pages from 0, so page 1 is sent as pn=0.
  const std::int64_t pn = std::max<std::int64_t>(page - 1, 0);
  const std::string url = env.hosts.base(net::HostRole::KuwoSearch) +
                          "/r.s?client=kt&all=" + net::formEscape(keyword) +
                          "&pn=" + std::to_string(pn) + "&rn=" + std::to_string(pageSize) +
                          "&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1";
  auto resp =
      net::getWhole(env, url, {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}});
  if (!resp) {
    return std::unexpected(resp.error());
  }
  KuWoAnswer a;
  // A wrong type leads here as well as bad syntax.
  if (!decodeKuWo(resp->body, a)) {
    // KuWo often answers with single quotes; the second attempt's outcome is not checked.
    std::string fixed = resp->body;
    // Turns {'a':'b'} into valid JSON, but also changes apostrophes inside values. If the new text
    // does not parse, a keeps what the first attempt filled in.
    std::replace(fixed.begin(), fixed.end(), '\'', '"');
    decodeKuWo(fixed, a);
  }
  SearchResult out;
  for (const auto &r : a.records) {
    SearchSong s;
    std::string id = r.id;
    if (id.starts_with("MUSIC_")) {
      // Removes the six characters of "MUSIC_": "MUSIC_123" becomes "123", used for both ID and
      // Songmid.
      id.erase(0, 6);
    }
    s.Types = {"128k", "320k"};
    if (r.minfo.find("format:flac") != std::string::npos ||
        r.minfo.find("alflac") != std::string::npos) {
      s.Types.emplace_back("flac");
    }
    std::string cover = replaceFirst(r.mvpic, "/star/albumcover/120/", "/star/albumcover/500/");
    // Used only when the record has no picture address of its own. A short path "240/a.jpg" is
    // joined to the image host and then raised to the 500 size, each line below handling one
    // smaller size.
    if (cover.empty() && !r.albumpicShort.empty()) {
      cover = env.hosts.base(net::HostRole::KuwoImage) + "/star/albumcover/" + r.albumpicShort;
      cover = replaceFirst(std::move(cover), "/star/albumcover/120/", "/star/albumcover/500/");
      cover = replaceFirst(std::move(cover), "/star/albumcover/240/", "/star/albumcover/500/");
      cover = replaceFirst(std::move(cover), "/star/albumcover/300/", "/star/albumcover/500/");
    }
    s.ID = "kw_" + id;
    s.Source = "kw";
    s.Name = cleanHTMLTags(r.name);
    s.Singer = cleanHTMLTags(r.artist);
    s.Album = cleanHTMLTags(r.album);
    s.Duration = decimalOrZero(r.duration);
    s.Cover = std::move(cover);
    // Moves id away, so it has to come after s.ID is built from it.
    s.Songmid = std::move(id);
    out.list.push_back(std::move(s));
  }
  // A missing or unreadable total becomes 0 even when there are hits.
  out.total = decimalOrZero(a.total);
  return out;
}

} // namespace server
