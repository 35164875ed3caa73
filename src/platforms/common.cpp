/*
 * Turns songs and resolve results into JSON, tidies text and checks IDs, and sends paced HTTP
 * requests whose bodies are decoded as JSON. Requests of a channel share its session and pacer:
 * open and fetch both run through paced, which waits for a slot and repeats throttled requests.
 * getWhole builds on fetch and refuses oversized bodies, and the JSON getters build on getWhole.
 * The record helpers then pick values out of a decoded document and report wrong shapes to the
 * Reader they are given.
 */
#include <algorithm>
#include <mutex>
#include <random>

#include "os/stop.h"
#include "platforms/platform.h"
#include "util/text.h"

namespace platforms {

using util::json::Reader;
using util::json::Value;

Value toJSON(const SearchSong &s) {
  Value v = Value::object();
  v["id"] = s.ID;
  v["source"] = s.Source;
  // A missing name leaves the key out, so a consumer can tell it from an empty name, which is
  // written as "".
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

Value toJSON(const ResolveResult &r) {
  Value v = Value::object();
  v["url"] = r.URL;
  v["quality"] = r.Quality;
  v["format"] = r.Format;
  v["resolver"] = r.Resolver;
  return v;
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
    // With no closing ">" the rest is kept as text: "a<b>c" gives "ac", but "a < b" stays whole.
    const std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = gt + 1;
  }
  using util::replaceAll;
  // Entities are decoded after the tags are gone, so "&lt;b&gt;" survives as the visible text
  // "<b>". Trimming comes last because "&nbsp;" may have left spaces at the ends.
  out = replaceAll(std::move(out), "&nbsp;", " ");
  out = replaceAll(std::move(out), "&amp;", "&");
  out = replaceAll(std::move(out), "&quot;", "\"");
  out = replaceAll(std::move(out), "&lt;", "<");
  out = replaceAll(std::move(out), "&gt;", ">");
  return std::string(util::trimSpace(out));
}

std::string detectURLFormat(std::string_view link) {
  std::string s = util::toLower(link);
  // Only the path's ending counts: "A.FLAC?x=1" is cut to "a.flac" and gives "flac", while
  // "a.mp3?f=.flac" gives "mp3". An unknown or absent extension also ends as "mp3".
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

// ASCII digits only, with no limit on length, so a match may still overflow an integer type.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts 1 to 32 ASCII letters and digits; "a-1" fails on the hyphen.
bool isMediaID(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

namespace {

constexpr int kAttempts = 4;
constexpr long kTooManyRequests = 429;

// The two overloads let paced read the status of a fetched body and of an open response alike; the
// second needs a non-null pointer.
long statusOf(const net::FullResponse &r) {
  return r.status;
}
long statusOf(const std::unique_ptr<net::HttpResponse> &r) {
  return r->status();
}

double jitter() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.0)(gen);
}

} // namespace

// Calls send up to kAttempts times, so send must leave its request fit for another go. Only a 429
// is repeated: 429, 429, 200 returns the third response, while a transport error returns at once.
// A stop during the wait for a slot ends it with the Stopped kind.
template <class Send>
auto Channel::paced(const PlatformEnv &env, Send send) const -> decltype(send()) {
  for (int attempt = 1;; ++attempt) {
    if (!os::sleepUntil(env.stop, pacer_.reserve(Pacer::Clock::now()))) {
      return util::fail("stopped", util::ErrorKind::Stopped);
    }
    auto r = send();
    if (!r || statusOf(*r) != kTooManyRequests) {
      pacer_.answered();
      return r;
    }
    // The pacer hears of the fourth 429 too, before the failure is returned.
    pacer_.throttled(Pacer::Clock::now(), jitter());
    if (attempt == kAttempts) {
      return util::fail(kThrottledMessage);
    }
  }
}

util::Result<std::unique_ptr<net::HttpResponse>> Channel::open(const PlatformEnv &env,
                                                               net::HttpRequest req) const {
  // Replaces any session the caller set. Capturing req by reference below is sound because paced
  // runs send before it returns.
  req.session = &session_;
  return paced(env, [&] { return env.client.open(req, env.stop); });
}

util::Result<net::FullResponse> Channel::fetch(const PlatformEnv &env, net::HttpRequest req,
                                               std::size_t maxBody, bool refuseLonger) const {
  req.session = &session_;
  return paced(env, [&] { return env.client.fetch(req, env.stop, maxBody, refuseLonger); });
}

util::Result<net::FullResponse> Channel::getWhole(const PlatformEnv &env, const std::string &url,
                                                  net::HeaderList headers) const {
  net::HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  auto resp = fetch(env, std::move(req), net::kMaxPlatformBody, true);
  // A body cut at the limit becomes an error, so callers never parse half a document. The status
  // is not tested here.
  if (resp && resp->truncated) {
    return util::fail(net::kPlatformBodyTooLarge, util::ErrorKind::TooLarge);
  }
  return resp;
}

namespace detail {

util::Result<Value> getJSON(const Channel &ch, const PlatformEnv &env, const std::string &url,
                            net::HeaderList headers) {
  auto resp = ch.getWhole(env, url, std::move(headers));
  if (!resp) {
    return std::unexpected(resp.error());
  }
  // The body goes through validUTF8 before the parser sees it; a failed request keeps its own
  // error.
  return util::json::parse(util::json::validUTF8(resp->body));
}

std::optional<Value> decodeObject(std::string_view body, bool whole) {
  const std::string text = util::json::validUTF8(body);
  auto doc = whole ? util::json::parse(text) : util::json::parseFirst(text);
  // "{}" and "null" pass, while "[1]" and "7" give nullopt.
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return std::nullopt; // a top-level array or scalar does not fit a record
  }
  return std::move(*doc);
}

// Failed requests, oversized bodies and undecodable ones all end as nullopt, so the caller cannot
// tell them apart.
std::optional<Value> getFirstJSON(const Channel &ch, const PlatformEnv &env, const std::string &url,
                                  net::HeaderList headers) {
  auto resp = ch.getWhole(env, url, std::move(headers));
  if (!resp) {
    return std::nullopt;
  }
  return decodeObject(resp->body, false);
}

// Returns the list even when it holds elements of the wrong type; those are only reported to rd.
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
  // Every record's field is read, though only the first is returned, so rd also meets the later
  // ones. A fresh v each time keeps them from altering the result.
  for (std::size_t i = 0; i < items->size(); ++i) {
    std::string v;
    rd.get(&(*items)[i], field, v);
    if (i == 0) {
      first = std::move(v);
    }
  }
  return first;
}

} // namespace detail

} // namespace platforms
