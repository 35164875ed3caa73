/*
 * Turns a song's platform id, title and singer into an audio link that has been probed.
 * resolveAudio wraps each way of finding a link in a callable and runs them one by one through a
 * single check, which resolves, probes, and accepts or moves on. The cross resolvers search a
 * platform, let pickBestSong choose a hit and pass its id to the same resolver that serves direct
 * ids. handleResolve offers this to the page and freshLink to a download order; both supply a stop
 * token that cuts the chain short.
 */
#include "server/resolve.h"

#include <httplib.h>
#include <utf8proc.h>

#include "server/audio_probe.h"
#include "server/client_watch.h"
#include "server/server.h"
#include "util/text.h"

namespace server {
namespace {

// Compared with the probed size in resolveAudio: a known size below this marks the song as
// restricted.
constexpr std::int64_t kPreviewBelow = 921600;
constexpr const char *kUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// Empty input is false, so a missing songmid does not count as an id.
bool allDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Searches with the first artist alone: "Song" and "A & B" give "Song A". The outer trim removes
// the space left over when the artist is empty.
std::string crossQuery(const std::string &title, const std::string &artist) {
  return std::string(util::trimSpace(title + " " + firstArtistName(artist)));
}

} // namespace

util::json::Value toJSON(const ResolveResult &r) {
  util::json::Value v = util::json::Value::object();
  v["url"] = r.URL;
  v["quality"] = r.Quality;
  v["format"] = r.Format;
  v["resolver"] = r.Resolver;
  return v;
}

// Anything but the three spellings of 128 becomes "320k", an empty value and "flac" included. FLAC
// is not asked for here; resolveAudio reports it when the probe finds it.
std::string normalizeQuality(std::string_view q) {
  const std::string s = util::toLower(util::trimSpace(q));
  return (s == "128" || s == "128k" || s == "128kbps") ? "128k" : "320k";
}

// Judges by the path's ending, so query and fragment are cut first: "/a.FLAC?n=b.mp3" gives
// "flac". An unknown ending counts as "mp3"; resolveAudio later overwrites this guess with the
// probed format.
std::string detectURLFormat(std::string_view link) {
  std::string s = util::toLower(link);
  if (auto cut = s.find_first_of("?#"); cut != std::string::npos) {
    s.resize(cut);
  }
  if (s.ends_with(".flac")) {
    return "flac";
  }
  if (s.ends_with(".m4a") || s.ends_with(".mp4")) {
    return "m4a";
  }
  return "mp3";
}

util::Result<ResolveResult> resolveKuWo(const PlatformEnv &env, const std::string &id,
                                        const std::string &quality) {
  // For 128k the br parameter is sent empty. The Quality returned below repeats the rate asked
  // for; it is not measured.
  const std::string br = quality == "128k" ? "" : "320k";
  net::HttpRequest req;
  req.url = env.hosts.base(net::HostRole::KuwoLink) +
            "/anti.s?type=convert_url&rid=" + net::formEscape(id) + "&format=mp3&br=" + br +
            "&response=url";
  req.headers = {{"User-Agent", kUA}};
  auto resp = env.client.fetch(req, env.stop, 2048);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  const std::string text(util::trimSpace(resp->body));
  // The reply is a bare URL as plain text, so anything else is treated as an error message and put
  // into the failure.
  if (!text.starts_with("http")) {
    return util::fail("酷我直链解析失败: " + text);
  }
  return ResolveResult{text, br == "320k" ? "320k" : "128k", detectURLFormat(text), "酷我直链"};
}

// Sends no request: it only builds the address, and whether that plays is learned from the probe
// in resolveAudio. The digit check also lets the id go into the URL without escaping.
util::Result<ResolveResult> resolveNetEase(const PlatformEnv &env, const std::string &id) {
  if (!allDigits(id)) {
    return util::fail("无效的网易云 ID");
  }
  return ResolveResult{env.hosts.base(net::HostRole::NeteaseWeb) +
                           "/song/media/outer/url?id=" + id + ".mp3",
                       "128k", "mp3", "网易云直链"};
}

// The quality argument is unnamed because the request has no place for it; the label comes from
// the bit rate in the reply.
util::Result<ResolveResult> resolveKuGouHash(const PlatformEnv &env, const std::string &hash,
                                             const std::string &) {
  net::HttpRequest req;
  req.url = env.hosts.base(net::HostRole::KugouPlayinfo) +
            "/app/i/getSongInfo.php?cmd=playInfo&hash=" + net::formEscape(hash);
  req.headers = {{"User-Agent", kUA}};
  auto resp = env.client.fetch(req, env.stop, net::kMaxPlatformBody);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  auto doc = util::json::parseFirst(util::json::validUTF8(resp->body));
  if (!doc) {
    return std::unexpected(doc.error());
  }
  util::json::Reader rd;
  std::string url, error, fileName;
  double bitRate = 0;
  rd.get(&*doc, "url", url);
  rd.get(&*doc, "error", error);
  rd.get(&*doc, "fileName", fileName);
  rd.each(&*doc, "bitRate", [&](const util::json::Value &v) {
    if (v.is_number()) {
      bitRate = v.get<double>();
    } else {
      rd.typeError("bitRate", v, "number");
    }
  });
  std::int64_t privilege = 0;
  rd.get(&*doc, "privilege", privilege);
  // Wrong types met by the reads above are tested here once, before any of the values is used.
  if (rd.error()) {
    return std::unexpected(*rd.error());
  }
  // A well-formed reply may still carry no link; its own error text then goes into the failure.
  if (util::trimSpace(url).empty()) {
    return util::fail("酷狗直链不可用: " + error);
  }
  // A bit rate of 320 gives "320k" and 192 gives "128k"; a reply without one leaves 0 and so also
  // gives "128k".
  return ResolveResult{url, bitRate >= 300 ? "320k" : "128k", detectURLFormat(url), "酷狗直链"};
}

// Rewrites every separator to "/" and returns the first piece that is not blank, so "/ A & B"
// gives "A". If all pieces are blank the trimmed input comes back: "&" gives "&".
std::string firstArtistName(std::string_view artist) {
  std::string s(artist);
  for (const char *sep : {"、", ",", "，", "&", " feat.", " ft."}) {
    s = util::replaceAll(std::move(s), sep, "/");
  }
  std::size_t start = 0;
  // start may equal the size after a trailing slash; substr allows that and yields an empty last
  // piece, after which the loop breaks.
  while (start <= s.size()) {
    const std::size_t slash = s.find('/', start);
    const std::string_view piece = util::trimSpace(std::string_view(s).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start));
    if (!piece.empty()) {
      return std::string(piece);
    }
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return std::string(util::trimSpace(artist));
}

// Builds the form in which names are compared: lower case, with only letters and decimal digits
// kept, so "Hello, World 2!" becomes "helloworld2". Letters of every script count, which keeps
// Chinese titles intact.
std::string normalizeKey(std::string_view s) {
  const std::string lower = util::toLower(util::trimSpace(s));
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    const auto d = util::decodeRune(lower, i);
    // An undecodable byte is skipped alone, so the rest of the name still takes part in the
    // comparison.
    const bool invalid =
        d.rune == 0xFFFD && d.length == 1 && static_cast<unsigned char>(lower[i]) >= 0x80;
    if (!invalid) {
      const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(d.rune));
      const bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
                          cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
                          cat == UTF8PROC_CATEGORY_LO;
      if (letter || cat == UTF8PROC_CATEGORY_ND) {
        out.append(lower, i, d.length);
      }
    }
    i += d.length;
  }
  return out;
}

// Runs two passes so that an exact title anywhere in the list beats a looser one nearer the top.
// Within a pass the search's own order decides. With no artist given, any singer is accepted.
std::optional<SearchSong> pickBestSong(const std::vector<SearchSong> &list, std::string_view title,
                                       std::string_view artist) {
  if (list.empty()) {
    return std::nullopt;
  }
  const std::string t = normalizeKey(title);
  const std::string a = normalizeKey(firstArtistName(artist));
  auto contains = [](const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
  };
  for (const auto &s : list) {
    if (normalizeKey(s.Name) == t && (a.empty() || contains(normalizeKey(s.Singer), a))) {
      return s;
    }
  }
  for (const auto &s : list) {
    const std::string n = normalizeKey(s.Name);
    const std::string g = normalizeKey(s.Singer);
    // Containment counts in both directions: "Song" finds "Song (Live)", as "song" lies in
    // "songlive", and the longer title finds the shorter one too.
    if ((contains(n, t) || contains(t, n)) && (a.empty() || contains(g, a) || contains(a, g))) {
      return s;
    }
  }
  return std::nullopt;
}

// A blank title, a failed search, an empty list and no fitting hit all come back as nothing; the
// caller turns them into one message.
std::optional<std::string> searchKuWoBestMatch(const PlatformEnv &env, const std::string &title,
                                               const std::string &artist) {
  const std::string t(util::trimSpace(title));
  if (t.empty()) {
    return std::nullopt;
  }
  auto hits = searchKuWo(env, crossQuery(title, artist), 1, 10);
  if (!hits || hits->list.empty()) {
    return std::nullopt;
  }
  auto pick = pickBestSong(hits->list, t, artist);
  if (!pick) {
    return std::nullopt;
  }
  return pick->Songmid;
}

util::Result<ResolveResult> resolveCrossKuWo(const PlatformEnv &env, const std::string &title,
                                             const std::string &artist,
                                             const std::string &quality) {
  auto id = searchKuWoBestMatch(env, title, artist);
  if (!id) {
    return util::fail("酷我未匹配到曲目");
  }
  return resolveKuWo(env, *id, quality);
}

util::Result<ResolveResult> resolveCrossKuGou(const PlatformEnv &env, const std::string &title,
                                              const std::string &artist,
                                              const std::string &quality) {
  auto hits = searchKuGou(env, crossQuery(title, artist), 1, 10);
  if (!hits || hits->list.empty()) {
    return util::fail("酷狗未匹配到曲目");
  }
  auto pick = pickBestSong(hits->list, title, artist);
  if (!pick) {
    return util::fail("酷狗未匹配到曲目");
  }
  // For KuGou the hit's Songmid serves as the file hash that the play request takes.
  return resolveKuGouHash(env, pick->Songmid, quality);
}

// Takes no quality, since resolveNetEase labels every link "128k".
util::Result<ResolveResult> resolveCrossNetEase(const PlatformEnv &env, const std::string &title,
                                                const std::string &artist) {
  auto hits = searchNetEase(env, crossQuery(title, artist), 1, 5);
  if (!hits || hits->list.empty()) {
    return util::fail("网易云未匹配到曲目");
  }
  auto pick = pickBestSong(hits->list, title, artist);
  if (!pick) {
    return util::fail("网易云未匹配到曲目");
  }
  return resolveNetEase(env, pick->Songmid);
}

util::Result<ResolveResult> resolveAudio(std::stop_token stop, const PlatformEnv &env,
                                         const net::HttpClient &probeClient,
                                         const std::string &source, const std::string &songmid,
                                         const std::string &title, const std::string &singer,
                                         const std::string &quality) {
  // Normalized once here because resolveKuWo compares with the exact text "128k".
  const std::string q = normalizeQuality(quality);
  // Remembers across candidates that one looked like a preview. It does not stop the chain; it
  // only selects the message when nothing is found.
  bool restricted = false;
  using Candidate = std::function<util::Result<ResolveResult>()>;
  auto check = [&](const Candidate &resolver) -> std::optional<ResolveResult> {
    // Tested before each candidate, so after a stop the rest fall through without a request and
    // the function ends in its ordinary failure.
    if (stop.stop_requested()) {
      return std::nullopt;
    }
    auto r = resolver();
    if (!r) {
      return std::nullopt;
    }
    auto link = mediaURL(util::trimSpace(r->URL));
    if (!link) {
      return std::nullopt;
    }
    auto probe = probeAudio(stop, probeClient, link->text);
    // A failed probe or an M4A file rejects this candidate alone; the next one still gets its
    // turn.
    if (!probe || probe->Format == "m4a") {
      return std::nullopt;
    }
    // A size below 1 is not held against the link. 500000 is rejected as a preview, while 921600
    // itself passes.
    if (probe->Size >= 1 && probe->Size < kPreviewBelow) {
      restricted = true;
      return std::nullopt;
    }
    // The probe's findings replace the resolver's guesses. Quality changes only for FLAC; an MP3
    // keeps the label its resolver gave.
    r->URL = link->text;
    r->Format = probe->Format;
    if (probe->Format == "flac") {
      r->Quality = "flac";
    }
    return *r;
  };

  // The callables capture by reference, which holds because they run before this function returns.
  // An unknown source, or a KuWo id that is not all digits, leaves this empty and goes straight to
  // the title search.
  std::optional<Candidate> own;
  if (source == "kg" && !songmid.empty()) {
    own = [&] { return resolveKuGouHash(env, songmid, q); };
  } else if (source == "kw" && allDigits(songmid)) {
    own = [&] { return resolveKuWo(env, songmid, q); };
  } else if (source == "wy") {
    own = [&] { return resolveNetEase(env, songmid); };
  }
  if (own) {
    if (auto r = check(*own)) {
      return *r;
    }
  }
  // Without a title there is nothing to search for, so the own platform's answer is final. With
  // one, the own platform may be asked again, this time by search.
  if (!util::trimSpace(title).empty()) {
    const Candidate cross[] = {
        [&] { return resolveCrossKuWo(env, title, singer, q); },
        [&] { return resolveCrossKuGou(env, title, singer, q); },
        [&] { return resolveCrossNetEase(env, title, singer); },
    };
    for (const auto &c : cross) {
      if (auto r = check(c)) {
        return *r;
      }
    }
  }
  const std::string name(util::trimSpace(title));
  if (restricted) {
    return util::fail("《" + name +
                      "》暂无可下载的完整音源（VIP / 付费或版权限制），可换其他版本试试");
  }
  return util::fail("暂未找到《" + name + "》可用的音源直链");
}

void Server::handleResolve(ApiRequest &req, httplib::Response &res) {
  const auto &q = req.raw;
  const std::string source(util::trimSpace(queryParam(q, "source")));
  const std::string songmid(util::trimSpace(queryParam(q, "songmid")));
  const std::string title(util::trimSpace(queryParam(q, "title")));
  const std::string singer(util::trimSpace(queryParam(q, "singer")));
  if (songmid.empty() && title.empty()) {
    writeError(res, 400, "缺少 title 或 songmid，无法解析音源");
    return;
  }
  // Must live until resolveAudio returns, because the token passed down comes from it.
  const ClientWatch watch(q); // a page that gives up stops the chain
  auto r = resolveAudio(watch.token(), platformEnv(), *probeClient_, source, songmid, title, singer,
                        queryParam(q, "quality"));
  if (!r) {
    writeError(res, 404, r.error().text());
    return;
  }
  writeJSON(res, toJSON(*r));
}

util::Result<std::string> Server::freshLink(std::stop_token stop,
                                            const downloader::DownloadRequest &order) const {
  // The stop token goes in twice: inside env for the platform requests and as an argument for the
  // probes and the check between candidates.
  const PlatformEnv env{*hosts_, *client_, stop};
  auto r = resolveAudio(stop, env, *probeClient_, std::string(util::trimSpace(order.Source)),
                        std::string(util::trimSpace(order.Songmid)),
                        std::string(util::trimSpace(order.Title)),
                        std::string(util::trimSpace(order.Singer)), order.Quality);
  if (!r) {
    return std::unexpected(r.error());
  }
  return r->URL;
}

} // namespace server
