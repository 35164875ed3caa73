#include "downloader/lyrics.h"

#include <algorithm>

#include "downloader/metadata_detail.h"
#include "net/url.h"
#include "util/json.h"
#include "util/text.h"

namespace downloader {

using util::json::Reader;
using util::json::Value;

namespace metadata_detail {

std::optional<Value> decodeObject(std::string_view body, bool whole) {
  const std::string text = util::json::validUTF8(body);
  auto doc = whole ? util::json::parse(text) : util::json::parseFirst(text);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return std::nullopt; // a top-level array or scalar does not fit a record
  }
  return std::move(*doc);
}

std::optional<Value> getFirstJSON(const MetadataEnv &env, const std::string &url,
                                  net::HeaderList headers) {
  auto resp = net::getWhole(env, url, std::move(headers));
  if (!resp) {
    return std::nullopt;
  }
  return decodeObject(resp->body, false);
}

std::optional<Value> getQuotedJSON(const MetadataEnv &env, const std::string &url,
                                   net::HeaderList headers) {
  auto resp = net::getWhole(env, url, std::move(headers));
  if (!resp) {
    return std::nullopt;
  }
  std::replace(resp->body.begin(), resp->body.end(), '\'', '"');
  return decodeObject(resp->body, true);
}

const Value *records(Reader &rd, const Value *obj, std::string_view name) {
  const Value *list = rd.array(obj, name);
  if (list != nullptr) {
    for (const Value &e : *list) {
      if (!e.is_object() && !e.is_null()) {
        rd.typeError(name, e, "object");
      }
    }
  }
  return list;
}

std::optional<std::string> firstRecordString(Reader &rd, const Value *obj, std::string_view list,
                                             std::string_view field) {
  const Value *items = records(rd, obj, list);
  if (items == nullptr || items->empty()) {
    return std::nullopt;
  }
  std::string first;
  for (std::size_t i = 0; i < items->size(); ++i) {
    std::string v;
    rd.get(&(*items)[i], field, v);
    if (i == 0) {
      first = std::move(v);
    }
  }
  return first;
}

std::optional<Value> kugouSearch(const MetadataEnv &env, const std::string &word) {
  return getFirstJSON(env,
                      env.hosts.base(net::HostRole::KugouSearch) +
                          "/api/v3/search/song?format=json&keyword=" + net::formEscape(word) +
                          "&page=1&pagesize=1",
                      {{"User-Agent", "Mozilla/5.0"}});
}

std::optional<Value> kuwoSearch(const MetadataEnv &env, const std::string &word) {
  return getQuotedJSON(env,
                       env.hosts.base(net::HostRole::KuwoSearch) +
                           "/r.s?client=kt&all=" + net::formEscape(word) +
                           "&pn=0&rn=1&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1",
                       {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}});
}

std::optional<Value> neteaseSearch(const MetadataEnv &env, const std::string &word) {
  return getFirstJSON(env,
                      env.hosts.base(net::HostRole::NeteaseWeb) +
                          "/api/search/get/web?csrf_token=&hlpretag=&hlposttag=&s=" +
                          net::formEscape(word) + "&type=1&offset=0&total=true&limit=1",
                      {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}});
}

} // namespace metadata_detail

using namespace metadata_detail;

namespace {

bool isHash32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

const net::HttpClient &metadataClient() {
  static const net::HttpClient client(
      net::platformClientConfig("metadata", std::chrono::milliseconds(10000)));
  return client;
}

MetadataEnv defaultMetadataEnv() {
  return MetadataEnv{net::hosts(), metadataClient()};
}

std::string fetchKuGouLyricByHash(const MetadataEnv &env, const std::string &hash) {
  const std::string base = env.hosts.base(net::HostRole::KugouLyric);
  const net::HeaderList ua{{"User-Agent", "Mozilla/5.0"}};
  auto found = getFirstJSON(
      env, base + "/search?ver=1&man=yes&client=mobi&keyword=&duration=&hash=" + hash, ua);
  if (!found) {
    return "";
  }
  Reader rd;
  std::string id, accessKey;
  const Value *list = records(rd, &*found, "candidates");
  if (list != nullptr) {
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
  if (rd.error() || list == nullptr || list->empty()) {
    return "";
  }
  auto got = getFirstJSON(
      env, base + "/download?ver=1&client=mobi&id=" + id + "&accesskey=" + accessKey + "&fmt=lrc",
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
  auto bytes = decodeBase64(content);
  if (!bytes) {
    return "";
  }
  return kugouLyricText(std::move(*bytes), charset);
}

std::string searchAndFetchKuGouLyric(const MetadataEnv &env, const std::string &word) {
  auto doc = kugouSearch(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::optional<std::string> hash = firstRecordString(rd, rd.object(&*doc, "data"), "info", "hash");
  return hash && !rd.error() ? fetchKuGouLyricByHash(env, *hash) : "";
}

std::string fetchKuWoLyricByMusicID(const MetadataEnv &env, const std::string &id) {
  const std::string mobile = env.hosts.base(net::HostRole::KuwoMobile);
  auto doc =
      getFirstJSON(env, mobile + "/newh5/singles/songinfoandlrc?musicId=" + id,
                   {{"User-Agent",
                     "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15"},
                    {"Referer", mobile}});
  if (!doc) {
    return "";
  }
  Reader rd;
  const Value *list = records(rd, rd.object(&*doc, "data"), "lrclist");
  std::string out;
  if (list != nullptr) {
    for (const Value &e : *list) {
      std::string time, text;
      rd.get(&e, "time", time);
      rd.get(&e, "lineLyric", text);
      out += kuwoLyricLine(time, text);
    }
  }
  if (rd.error()) {
    return "";
  }
  return out;
}

std::string searchAndFetchKuWoLyric(const MetadataEnv &env, const std::string &word) {
  auto doc = kuwoSearch(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::optional<std::string> id = firstRecordString(rd, &*doc, "abslist", "DC_TARGETID");
  return id && !rd.error() ? fetchKuWoLyricByMusicID(env, *id) : "";
}

std::string fetchNetEaseLyricByID(const MetadataEnv &env, const std::string &id) {
  auto doc = getFirstJSON(env,
                          env.hosts.base(net::HostRole::NeteaseWeb) + "/api/song/lyric?id=" + id +
                              "&lv=1&kv=1&tv=-1",
                          {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}});
  if (!doc) {
    return "";
  }
  Reader rd;
  std::string lyric;
  rd.get(rd.object(&*doc, "lrc"), "lyric", lyric);
  return rd.error() ? "" : lyric;
}

std::string searchAndFetchNetEaseLyric(const MetadataEnv &env, const std::string &word) {
  auto doc = neteaseSearch(env, word);
  if (!doc) {
    return "";
  }
  Reader rd;
  std::int64_t id = 0;
  const Value *list = records(rd, rd.object(&*doc, "result"), "songs");
  if (list != nullptr) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::int64_t v = 0;
      rd.get(&(*list)[i], "id", v);
      if (i == 0) {
        id = v;
      }
    }
  }
  if (rd.error() || list == nullptr || list->empty()) {
    return "";
  }
  return fetchNetEaseLyricByID(env, std::to_string(id));
}

std::string fetchTencentLyricByMid(const MetadataEnv &env, const std::string &mid) {
  const std::string web = env.hosts.base(net::HostRole::QqWeb);
  auto doc =
      getFirstJSON(env,
                   env.hosts.base(net::HostRole::QqApi) +
                       "/lyric/fcgi-bin/fcg_query_lyric_new.fcg?songmid=" + net::formEscape(mid) +
                       "&format=json&nobase64=0&g_tk=5381",
                   {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                                   "AppleWebKit/537.36"},
                    {"Referer", web + "/portal/player.html"}});
  if (!doc) {
    return "";
  }
  Reader rd;
  std::int64_t retcode = 0; // read for its type only
  std::string lyric;
  rd.get(&*doc, "retcode", retcode);
  rd.get(&*doc, "lyric", lyric);
  if (rd.error() || lyric.empty()) {
    return "";
  }
  auto bytes = decodeBase64(lyric);
  return bytes ? dropBOM(std::move(*bytes)) : "";
}

std::string FetchLyric(const MetadataEnv &env, const std::string &source,
                       const std::string &songmid, const std::string &title,
                       const std::string &singer) {
  const std::string word = searchWordFor(title, singer);
  std::string lyric;
  if (source == "kg" || isHash32(songmid)) {
    lyric = fetchKuGouLyricByHash(env, songmid);
  }
  if (lyric.empty() && (source == "kw" || source.empty()) && allDigits(songmid)) {
    lyric = fetchKuWoLyricByMusicID(env, songmid);
  }
  if (lyric.empty() && source == "wy" && allDigits(songmid)) {
    lyric = fetchNetEaseLyricByID(env, songmid);
  }
  if (lyric.empty() && source == "tx" && !songmid.empty()) {
    lyric = fetchTencentLyricByMid(env, songmid);
  }
  if (!word.empty()) {
    for (auto search :
         {&searchAndFetchKuGouLyric, &searchAndFetchKuWoLyric, &searchAndFetchNetEaseLyric}) {
      if (!lyric.empty()) {
        break;
      }
      lyric = search(env, word);
    }
  }
  return lyric;
}

} // namespace downloader
