/*
 * Answers song searches and holds what the platform clients share: the HTTP client, the JSON
 * fetch, the markup cleaner and the mapping of a hit to JSON. handleSearch normalises the query,
 * then calls the one client whose code matches the source, or searchAllSources when none does.
 * That function runs each client in its own thread, and the threads merge into one result under a
 * mutex. A failed client adds no hits and does not fail the request.
 */
#include "server/search.h"

#include <httplib.h>

#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "server/server.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace server {

// An empty strMediaMid or albumMid is left out, but an empty name is still written: only
// NameMissing drops that key.
util::json::Value toJSON(const SearchSong &s) {
  util::json::Value v = util::json::Value::object();
  v["id"] = s.ID;
  v["source"] = s.Source;
  if (!s.NameMissing) {
    v["name"] = s.Name;
  }
  v["singer"] = s.Singer;
  v["album"] = s.Album;
  v["duration"] = s.Duration;
  v["cover"] = s.Cover;
  v["songmid"] = s.Songmid;
  if (!s.StrMediaMid.empty()) {
    v["strMediaMid"] = s.StrMediaMid;
  }
  if (!s.AlbumMid.empty()) {
    v["albumMid"] = s.AlbumMid;
  }
  v["types"] = s.Types;
  return v;
}

const net::HttpClient &platformClient() {
  // Built on the first call, which C++ makes safe across threads, and then shared until the
  // process exits.
  static const net::HttpClient client(
      net::platformClientConfig("platform", std::chrono::milliseconds(8000)));
  return client;
}

PlatformEnv defaultPlatformEnv() {
  return PlatformEnv{net::hosts(), platformClient()};
}

const std::vector<PlatformClientEntry> &platformClients() {
  // The codes are matched against the "source" parameter and also name the search threads.
  static const std::vector<PlatformClientEntry> clients{
      {"kg", &searchKuGou},
      {"kw", &searchKuWo},
      {"wy", &searchNetEase},
      {"tx", &searchTencent},
  };
  return clients;
}

std::string cleanHTMLTags(std::string_view s) {
  // "<[^>]*>": from a "<" to the next ">"; a "<" with no ">" after it is no tag.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    // For "a<b>c", lt is 1 and gt is 3: "a" is copied, i becomes 4 and the next round adds "c".
    // Text such as "1 < 2" stays whole.
    const std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = gt + 1;
  }
  using util::replaceAll;
  // Entities come after the tags, so a decoded "<" is not taken for markup. The order shows in the
  // result: "&amp;lt;" becomes "&lt;" and then "<", while "&amp;nbsp;" ends as "&nbsp;" because
  // that step has already run.
  out = replaceAll(std::move(out), "&nbsp;", " ");
  out = replaceAll(std::move(out), "&amp;", "&");
  out = replaceAll(std::move(out), "&quot;", "\"");
  out = replaceAll(std::move(out), "&lt;", "<");
  out = replaceAll(std::move(out), "&gt;", ">");
  return std::string(util::trimSpace(out));
}

namespace search_detail {

util::Result<util::json::Value> getJSON(const PlatformEnv &env, const std::string &url,
                                        net::HeaderList headers) {
  auto resp = net::getWhole(env, url, std::move(headers));
  if (!resp) {
    return std::unexpected(resp.error());
  }
  // The HTTP status is not looked at here; what counts is whether the body parses.
  return util::json::parse(util::json::validUTF8(resp->body));
}

bool isMediaID(std::string_view s) {
  if (s.empty() || s.size() > 32) {
    return false;
  }
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

} // namespace search_detail

SearchResult searchAllSources(const PlatformEnv &env, const std::string &keyword, std::int64_t page,
                              std::int64_t pageSize) {
  // A page of 5 still asks each platform for 15, which leaves spares when duplicates drop out.
  const std::int64_t perPlatform = std::max<std::int64_t>(pageSize, 15);
  std::mutex mu;
  std::unordered_set<std::string> seen;
  SearchResult merged;
  {
    // Declared after the mutex, the set and the result it captures by reference; leaving the block
    // joins the threads before merged is read.
    std::vector<std::jthread> tasks;
    for (const auto &entry : platformClients()) {
      tasks.emplace_back([&, search = entry.search, name = "search-" + std::string(entry.code)] {
        util::nameThisThread(name.c_str());
        // The request runs outside the lock, so one slow platform does not hold up the others'
        // merging.
        auto r = search(env, keyword, page, perPlatform);
        if (!r || r->list.empty()) {
          return;
        }
        // Hits are merged in the order the platforms finish, so the first to answer wins a
        // duplicate and the order can vary between runs.
        std::lock_guard lock(mu);
        for (auto &song : r->list) {
          // "Song " by "Band" and "song" by "band" both give "song_band", so only the first is
          // kept.
          std::string key = util::toLower(util::trimSpace(song.Name)) + "_" +
                            util::toLower(util::trimSpace(song.Singer));
          if (seen.insert(std::move(key)).second) {
            merged.list.push_back(std::move(song));
          }
        }
      });
    }
  } // joins all four
  if (pageSize > 0 && static_cast<std::int64_t>(merged.list.size()) > pageSize) {
    merged.list.resize(static_cast<std::size_t>(pageSize));
  }
  // Counts the merged hits that are left, not the totals the platforms report.
  merged.total = static_cast<std::int64_t>(merged.list.size());
  return merged;
}

namespace {

// A decimal integer as the query carries it; nullopt when it is not one.
std::optional<std::int64_t> parseDecimal(const std::string &s) {
  std::int64_t v = 0;
  const char *b = s.data();
  const char *e = s.data() + s.size();
  // from_chars accepts a "-" but no "+", so a plus is skipped by hand; a second sign is refused,
  // or "+-5" would pass as -5.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && (*b == '-' || *b == '+')) {
      return std::nullopt;
    }
  }
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || b == e) {
    return std::nullopt;
  }
  return v;
}

} // namespace

void Server::handleSearch(ApiRequest &req, httplib::Response &res) {
  const auto &q = req.raw;
  const std::string keyword(util::trimSpace(queryParam(q, "keyword")));
  util::json::Value out = util::json::Value::object();
  if (keyword.empty()) {
    out["list"] = util::json::Value::array();
    out["total"] = 0;
    writeJSON(res, out);
    return;
  }
  const std::string source(util::trimSpace(queryParam(q, "source")));
  std::int64_t page = parseDecimal(queryParam(q, "page")).value_or(1);
  if (page < 1) {
    page = 1;
  }
  std::int64_t pageSize = parseDecimal(queryParam(q, "pagesize")).value_or(30);
  // Out of range means the default, not the nearest bound: 500 gives 30, not 100.
  if (pageSize < 1 || pageSize > 100) {
    pageSize = 30;
  }
  const PlatformEnv env = platformEnv();
  SearchResult result;
  bool single = false;
  for (const auto &entry : platformClients()) {
    if (source == entry.code) {
      // Set before the call, so a named platform that fails gives an empty result instead of a
      // search of all of them.
      single = true;
      if (auto r = entry.search(env, keyword, page, pageSize)) {
        result = std::move(*r);
      }
    }
  }
  if (!single) {
    result = searchAllSources(env, keyword, page, pageSize);
  }
  if (result.list.empty()) {
    // No hits are sent as null, whereas an empty keyword above gets an empty array.
    out["list"] = nullptr;
  } else {
    util::json::Value list = util::json::Value::array();
    for (const auto &s : result.list) {
      list.push_back(toJSON(s));
    }
    out["list"] = std::move(list);
  }
  out["total"] = result.total;
  writeJSON(res, out);
}

} // namespace server
