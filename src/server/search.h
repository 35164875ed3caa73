#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/hosts.h"
#include "net/http_client.h"
#include "net/platform.h"
#include "net/url.h"
#include "util/error.h"
#include "util/json.h"

namespace server {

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

struct SearchResult {
  std::vector<SearchSong> list;
  std::int64_t total = 0;
};

using net::PlatformEnv;

// The process-wide platform client: 8 s per exchange, 10 redirects, proxy from the
// environment, no cookies.
const net::HttpClient &platformClient();
PlatformEnv defaultPlatformEnv();

// Platform clients: one GET each; on error the result is empty.
util::Result<SearchResult> searchKuGou(const PlatformEnv &env, const std::string &keyword,
                                       std::int64_t page, std::int64_t pageSize);
util::Result<SearchResult> searchKuWo(const PlatformEnv &env, const std::string &keyword,
                                      std::int64_t page, std::int64_t pageSize);
util::Result<SearchResult> searchNetEase(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize);
util::Result<SearchResult> searchTencent(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize);
util::Result<SearchResult> parseTencentSearch(const PlatformEnv &env, std::string_view body);

// One NetEase song record, as searches ("result.songs") and playlists ("result.tracks")
// carry it: the artists' names joined with `separator` (empty when there are none); type
// errors are noted in `rd`.
SearchSong netEaseSong(util::json::Reader &rd, const util::json::Value &song,
                       std::string_view separator);
// The tracks of a NetEase playlist (`id` in decimal), mapped by netEaseSong with ", ".
// Transport failures, a status other than 200 and answers that are not an object with
// "result"."tracks" an array (when present) are errors; no tracks give an empty list.
util::Result<std::vector<SearchSong>> netEasePlaylist(const PlatformEnv &env,
                                                      const std::string &id);

using PlatformSearch = util::Result<SearchResult> (*)(const PlatformEnv &, const std::string &,
                                                      std::int64_t, std::int64_t);
struct PlatformClientEntry {
  std::string_view code;
  PlatformSearch search;
};
// The four clients in the order the all-platform search starts them.
const std::vector<PlatformClientEntry> &platformClients();

// Asks all four platforms at once and merges the hits; never fails.
SearchResult searchAllSources(const PlatformEnv &env, const std::string &keyword, std::int64_t page,
                              std::int64_t pageSize);

// Removes markup ("<...>"), decodes five entities in a fixed order, trims.
std::string cleanHTMLTags(std::string_view s);

// Shared helpers of the platform clients.
namespace search_detail {
constexpr const char *kBrowserUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
// GET and decode the whole body as JSON (invalid UTF-8 read as U+FFFD).
util::Result<util::json::Value> getJSON(const PlatformEnv &env, const std::string &url,
                                        net::HeaderList headers);
bool isMediaID(std::string_view s);
} // namespace search_detail

} // namespace server
