#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/hosts.h"
#include "net/http_client.h"
#include "net/platform.h"
#include "net/url.h"
#include "platforms/pacing.h"
#include "util/error.h"
#include "util/json.h"

// What every platform module offers, and the records they answer in.
namespace platforms {

using net::PlatformEnv;

// One search hit, the same for all four platforms.
struct SearchSong {
  std::string ID;
  std::string Source;
  std::string Name;
  std::string Singer;
  std::string Album;
  std::int64_t Duration = 0;
  std::string Cover;
  std::string Songmid;
  std::string StrMediaMid;
  std::string AlbumMid;
  std::vector<std::string> Types;
  bool NameMissing = false; // a playlist track without "name": the reply leaves it out
};
util::json::Value toJSON(const SearchSong &s);

// A platform whose search failed (an HTTP error, an answer it could not read).
struct SearchFailure {
  std::string source; // "kw", "kg", "wy" or "tx"
  std::string name;   // its display name ("酷我")
  std::string error;
};

struct SearchResult {
  std::vector<SearchSong> list;
  std::int64_t total = 0;
  // Why a platform that reads a bad answer as no hits found none (an HTTP error status, an
  // answer it could not read), or "". The result stays what the platform's rules make it.
  std::string problem;
  // The searches behind this result that failed, so that a caller can tell "nothing found"
  // from "not asked"; the service's answer does not carry them.
  std::vector<SearchFailure> failures;
};

// One direct link found for a song.
struct ResolveResult {
  std::string URL;
  std::string Quality;  // "128k", "320k" or "flac"
  std::string Format;   // "mp3", "flac" (a guess before the probe confirms it)
  std::string Resolver; // "酷我直链", "网易云直链" or "酷狗直链"
};
util::json::Value toJSON(const ResolveResult &r);

// One platform's way out: its HTTP session, shared by all threads, so searches, link
// resolutions and look-ups reuse the same keep-alive connections, and its pacer: every
// request waits for a token, and a throttling answer (429) backs the whole platform off and
// is sent again, up to four attempts. Every request a module sends goes through here.
class Channel {
public:
  [[nodiscard]] util::Result<std::unique_ptr<net::HttpResponse>> open(const PlatformEnv &env,
                                                                      net::HttpRequest req) const;
  [[nodiscard]] util::Result<net::FullResponse> fetch(const PlatformEnv &env, net::HttpRequest req,
                                                      std::size_t maxBody,
                                                      bool refuseLonger = false) const;
  // GET of the whole body, whatever the status; beyond net::kMaxPlatformBody it is an error
  // (net::kPlatformBodyTooLarge), found before a byte is read when the length is announced.
  [[nodiscard]] util::Result<net::FullResponse>
  getWhole(const PlatformEnv &env, const std::string &url, net::HeaderList headers) const;

private:
  template <class Send> auto paced(const PlatformEnv &env, Send send) const -> decltype(send());

  net::HttpSession session_;
  mutable Pacer pacer_{paceConfigFromEnvironment()};
};

// What a request that meets throttling on every attempt fails with.
inline constexpr const char *kThrottledMessage = "平台请求过于频繁，已多次退避重试，请稍后再试";

// The contract of a platform module. Requests go through the client of the environment
// they are given; a module keeps no state of its own.
class Platform {
public:
  virtual ~Platform() = default;
  // Where every request of this platform goes out.
  [[nodiscard]] const Channel &channel() const { return channel_; }
  // "kg", "kw", "wy" or "tx": the hits' Source and the prefix of their ID.
  [[nodiscard]] virtual std::string_view code() const = 0;
  // The folder of its answers under the fake platforms' fixtures.
  [[nodiscard]] virtual std::string_view fixtures() const { return code(); }

  // One page of hits; on error the result is empty.
  [[nodiscard]] virtual util::Result<SearchResult> search(const PlatformEnv &env,
                                                          const std::string &keyword,
                                                          std::int64_t page,
                                                          std::int64_t pageSize) const = 0;

  // Link resolution of the platform's own song key: whether `songmid` is one it resolves,
  // and the resolution (`quality` is "128k" or "320k").
  [[nodiscard]] virtual bool resolvesKey(std::string_view) const { return false; }
  [[nodiscard]] virtual util::Result<ResolveResult>
  resolveLink(const PlatformEnv &, const std::string &, const std::string &) const {
    return util::fail("no link resolver");
  }
  // Place in the cross-platform chain (lower first), or nothing when the chain skips the
  // platform; the page size its matching search asks for.
  [[nodiscard]] virtual std::optional<int> crossRank() const { return std::nullopt; }
  [[nodiscard]] virtual std::int64_t crossPageSize() const { return 10; }
  // Display name for messages ("酷我").
  [[nodiscard]] virtual std::string_view displayName() const = 0;
  // Its name in Latin letters, for the command line's tables ("KuWo").
  [[nodiscard]] virtual std::string_view latinName() const = 0;

  // Lyric by a song key: whether this platform is asked for (`source`, `songmid`), and the
  // LRC text ("" when none).
  [[nodiscard]] virtual bool lyricKeyFits(std::string_view source,
                                          std::string_view songmid) const = 0;
  [[nodiscard]] virtual std::string lyricByKey(const PlatformEnv &env,
                                               const std::string &songmid) const = 0;
  // Lyric and album-picture address by a search word; platforms without such a search
  // answer "" and are skipped by `searchesByWord`.
  [[nodiscard]] virtual bool searchesByWord() const { return true; }
  [[nodiscard]] virtual std::string lyricByWord(const PlatformEnv &, const std::string &) const {
    return "";
  }
  [[nodiscard]] virtual std::string coverByWord(const PlatformEnv &, const std::string &) const {
    return "";
  }
  // A picture address of this platform rewritten to a larger size; others unchanged.
  [[nodiscard]] virtual std::string enlargeCover(std::string address) const { return address; }

  // Whether a lower-cased host (with its port) belongs to this platform's sites, and the
  // Referer its hosts want. Hosts are tested in `hostRank` order (lower first); the
  // platform with no rank takes every host no other one owns.
  [[nodiscard]] virtual bool ownsHost(std::string_view host) const = 0;
  [[nodiscard]] virtual std::optional<int> hostRank() const { return std::nullopt; }
  [[nodiscard]] virtual std::string referer(const net::HostTable &hosts) const = 0;

private:
  Channel channel_;
};

// Removes markup ("<...>"), decodes five entities in a fixed order, trims.
std::string cleanHTMLTags(std::string_view s);
// "flac", "m4a" or "mp3" by the address's path ending.
std::string detectURLFormat(std::string_view link);
// One or more ASCII digits and nothing else.
bool allDigits(std::string_view s);
// 1 to 32 ASCII letters and digits.
bool isMediaID(std::string_view s);

// The User-Agents the platforms' hosts are asked with.
inline constexpr const char *kBrowserUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr const char *kWindowsUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
inline constexpr const char *kPlainUA = "Mozilla/5.0";

namespace detail {
// GET and decode the whole body as JSON (invalid UTF-8 read as U+FFFD).
util::Result<util::json::Value> getJSON(const Channel &ch, const PlatformEnv &env,
                                        const std::string &url, net::HeaderList headers);
// The first JSON value of the body (or, with `whole`, the body as one value); it must be
// an object or null.
std::optional<util::json::Value> decodeObject(std::string_view body, bool whole);
// GET (Channel::getWhole) and decode the first value; nullopt on any failure.
std::optional<util::json::Value> getFirstJSON(const Channel &ch, const PlatformEnv &env,
                                              const std::string &url, net::HeaderList headers);
// An array member whose elements must be objects (null elements are empty records).
const util::json::Value *records(util::json::Reader &rd, const util::json::Value *obj,
                                 std::string_view name);
// `field` of the first record of the array `list` (every record is checked for its type);
// nullopt when the array is absent or empty.
std::optional<std::string> firstRecordString(util::json::Reader &rd, const util::json::Value *obj,
                                             std::string_view list, std::string_view field);
} // namespace detail

} // namespace platforms
