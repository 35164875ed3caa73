/*
 * Handles the HTTP side of search, audio resolving and probing, lyrics, playlists and platform
 * addresses. Each handler trims and checks its parameters, passes the work to the resolver, the
 * lyric lookup or a platform client, and turns the outcome into JSON. Failures return as a Status
 * whose error kind is chosen here, so a lower layer's own kind is often replaced. The handlers
 * keep no state of their own and reach shared services through s_.
 */
#include <algorithm>
#include <charconv>

#include "downloader/lyrics.h"
#include "net/hosts.h"
#include "platforms/netease.h"
#include "resolve/probe.h"
#include "resolve/resolve.h"
#include "resolve/search.h"
#include "server/scopes.h"
#include "util/text.h"

namespace server {
namespace {
// A decimal integer as the query carries it; nullopt when it is not one.
std::optional<std::int64_t> parseDecimal(const std::string &s) {
  std::int64_t v = 0;
  const char *b = s.data();
  const char *e = s.data() + s.size();
  // The plus is stripped because from_chars rejects it: "+7" gives 7, while "+-7" is turned away
  // here instead of being read as -7.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && (*b == '-' || *b == '+')) {
      return std::nullopt;
    }
  }
  auto r = std::from_chars(b, e, v);
  // Trailing characters ("12a"), an empty string and a value beyond 64 bits all end here, and the
  // callers then use their defaults.
  if (r.ec != std::errc() || r.ptr != e || b == e) {
    return std::nullopt;
  }
  return v;
}

// "KUGOU_SEARCH" -> "kugouSearch": the page's name for a host role.
std::string roleKey(std::string_view env) {
  std::string out;
  bool upper = false;
  for (char c : env) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // In "KUGOU_SEARCH" the first five letters become "kugou", "_" is dropped and sets upper, and
    // "S" is lowered and then raised again, giving "kugouSearch".
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    out.push_back(upper && lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A')
                                                        : lower);
    // Cleared after any character, so a digit after "_" uses up the flag and the letter behind it
    // stays small.
    upper = false;
  }
  return out;
}

} // namespace

void SearchApi::addRoutes(RouteTable &t) {
  using enum Guard;
  t.add({.path = "/api/search", .guard = Open, .handler = bind(this, &SearchApi::search)});
  t.add({.path = "/api/resolve", .guard = Open, .handler = bind(this, &SearchApi::resolve)});
  // A body over these 12288 bytes makes probeAudio answer with its general "invalid request"
  // error.
  t.add({.path = "/api/probe-audio",
         .methods = {"POST"},
         .guard = LocalProbe,
         .bodyLimit = 12288,
         .noStore = true,
         .handler = bind(this, &SearchApi::probeAudio)});
  t.add({.path = "/api/lyric", .guard = Open, .handler = bind(this, &SearchApi::lyric)});
  t.add({.path = "/api/playlist", .guard = Open, .handler = bind(this, &SearchApi::playlist)});
  t.add({.path = "/api/platform-hosts",
         .guard = Open,
         .handler = bind(this, &SearchApi::platformHosts)});
}

util::Status SearchApi::search(Request &req, Reply &res) {
  const std::string keyword(util::trimSpace(req.param("keyword")));
  util::json::Value out = util::json::Value::object();
  // Answered without asking a platform; the list is an empty array here, but null when a real
  // search finds nothing.
  if (keyword.empty()) {
    out["list"] = util::json::Value::array();
    out["total"] = 0;
    writeJSON(res, out);
    return {};
  }
  const std::string source(util::trimSpace(req.param("source")));
  std::int64_t page = parseDecimal(req.param("page")).value_or(1);
  // Zero and negative pages count as page 1.
  if (page < 1) {
    page = 1;
  }
  std::int64_t pageSize = parseDecimal(req.param("pagesize")).value_or(30);
  // Sizes outside 1 to 100 fall back to 30 and are not clamped, so 101 gives 30.
  if (pageSize < 1 || pageSize > 100) {
    pageSize = 30;
  }
  const auto result = resolve::searchSongs(s_.platformEnv(), source, keyword, page, pageSize);
  if (result.list.empty()) {
    out["list"] = nullptr;
  } else {
    util::json::Value list = util::json::Value::array();
    for (const auto &s : result.list) {
      list.push_back(platforms::toJSON(s));
    }
    out["list"] = std::move(list);
  }
  out["total"] = result.total;
  writeJSON(res, out);
  return {};
}

util::Status SearchApi::resolve(Request &req, Reply &res) {
  const std::string source(util::trimSpace(req.param("source")));
  const std::string songmid(util::trimSpace(req.param("songmid")));
  const std::string title(util::trimSpace(req.param("title")));
  const std::string singer(util::trimSpace(req.param("singer")));
  // Either a songmid or a title is enough; a singer or a source alone is not.
  if (songmid.empty() && title.empty()) {
    return util::fail("缺少 title 或 songmid，无法解析音源", util::ErrorKind::BadRequest);
  }
  // Takes clientGone() so that the resolver can tell when nobody is waiting for the answer. The
  // quality is the one parameter passed on untrimmed.
  auto r = resolve::resolveAudio(req.clientGone(), s_.platformEnv(), *s_.probeClient, source,
                                 songmid, title, singer, req.param("quality"));
  if (!r) {
    // Whatever went wrong inside, the caller sees NotFound with the resolver's error.
    return std::unexpected(r.error().as(util::ErrorKind::NotFound));
  }
  writeJSON(res, platforms::toJSON(*r));
  return {};
}

util::Status SearchApi::probeAudio(Request &req, Reply &res) {
  std::string type = req.header("Content-Type");
  // Cuts off parameters: "Application/JSON; charset=utf-8" leaves "Application/JSON", which
  // matches once lowered. Without a ";" find returns npos and substr keeps the whole value.
  type = std::string(util::trimSpace(type.substr(0, type.find(';'))));
  if (util::toLowerASCII(type) != "application/json") {
    return util::fail("音频探测仅接收 JSON", util::ErrorKind::UnsupportedType);
  }
  auto body = req.readBody();
  // A failed read, an oversized body and undecodable content all end as an error in link, so they
  // share one reply; the empty text is never shown.
  auto link = body && !body->overLimit ? resolve::decodeProbeRequest(body->data)
                                       : util::Result<std::string>(util::fail(""));
  if (!link) {
    return util::fail("音频探测请求无效", util::ErrorKind::BadRequest);
  }
  auto parsed = resolve::mediaURL(util::trimSpace(*link));
  if (!parsed) {
    return std::unexpected(parsed.error().as(util::ErrorKind::BadRequest));
  }
  // Probes the text mediaURL returned, not the string the client sent, so its checks apply to what
  // is requested.
  auto probe = resolve::probeAudio(req.clientGone(), *s_.probeClient, parsed->text);
  if (!probe) {
    return std::unexpected(probe.error().as(util::ErrorKind::Network));
  }
  util::json::Value v = util::json::Value::object();
  v["format"] = probe->Format;
  writeJSON(res, v);
  return {};
}

util::Status SearchApi::lyric(Request &req, Reply &res) {
  auto param = [&](std::string_view key) { return std::string(util::trimSpace(req.param(key))); };
  const downloader::SongRef song{.source = param("source"),
                                 .songmid = param("songmid"),
                                 .title = param("title"),
                                 .singer = param("singer")};
  if (song.songmid.empty() && song.title.empty()) {
    return util::fail("缺少 title 或 songmid，无法获取歌词", util::ErrorKind::BadRequest);
  }
  util::json::Value out = util::json::Value::object();
  // There is no error path here: whatever FetchLyric returns is sent as the lyric with a normal
  // reply.
  out["lyric"] = s_.lookup->FetchLyric({}, song);
  writeJSON(res, out);
  return {};
}

util::Status SearchApi::playlist(Request &req, Reply &res) {
  const std::string id(util::trimSpace(req.param("id")));
  // netEasePlaylist appends the id to its URL without escaping, so the digits-only test must come
  // first. It also shuts out signs and spaces within the id.
  if (id.empty() || id.size() > 20 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return util::fail("歌单 ID 无效", util::ErrorKind::BadRequest);
  }
  auto tracks = platforms::netEasePlaylist(s_.platformEnv(), id);
  if (!tracks) {
    // An answer past the platform bound says so; other failures keep the plain message.
    return util::fail(tracks.error().is(util::ErrorKind::TooLarge)
                          ? "歌单获取失败：" + tracks.error().text()
                          : std::string("歌单获取失败"),
                      util::ErrorKind::Network);
  }
  util::json::Value list = util::json::Value::array();
  for (const auto &song : *tracks) {
    list.push_back(platforms::toJSON(song));
  }
  util::json::Value out = util::json::Value::object();
  out["list"] = std::move(list);
  // Counts the tracks that were mapped; netEasePlaylist skips those it cannot read, so this can be
  // lower than the playlist's own length.
  out["total"] = tracks->size();
  writeJSON(res, out);
  return {};
}

// The page's own platform requests use the same addresses as the service's.
util::Status SearchApi::platformHosts(Request &, Reply &res) {
  util::json::Value v = util::json::Value::object();
  for (const auto &info : net::hostRoles()) {
    // The keys come from the role names, so a role added to net::hostRoles() appears in the reply
    // without a change here.
    v[roleKey(info.env)] = s_.hosts->base(info.role);
  }
  writeJSON(res, v);
  return {};
}

} // namespace server
