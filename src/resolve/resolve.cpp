/*
 * Turns a song into a direct audio link that has been probed. resolveAudio builds an ordered list
 * of candidates, the song's own platform first and then a search match on each cross-chain
 * platform, and firstInOrder runs them with staggered starts while keeping the list's priority. A
 * candidate resolves a link, passes it through mediaURL and probeAudio, and drops out by returning
 * nothing, so its own error is lost and the caller gets one NoLink message. freshLink and
 * defaultLinkRefresher wrap this for renewing a link.
 */
#include "resolve/resolve.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <utf8proc.h>

#include "net/hosts.h"
#include "os/stop.h"
#include "platforms/registry.h"
#include "resolve/probe.h"
#include "resolve/search.h"
#include "util/text.h"

namespace resolve {
namespace {

constexpr std::int64_t kPreviewBelow = 921600;

std::string crossQuery(const std::string &title, const std::string &artist) {
  // The trim removes the space left at the end when there is no artist.
  return std::string(util::trimSpace(title + " " + firstArtistName(artist)));
}

} // namespace

std::string normalizeQuality(std::string_view q) {
  const std::string s = util::toLower(util::trimSpace(q));
  return (s == "128" || s == "128k" || s == "128kbps") ? "128k" : "320k";
}

// Turns each separator into a slash and returns the first piece that is not blank: "A feat. B & C"
// becomes "A/ B / C" and gives "A", while "/ B" gives "B". When every piece is blank, the trimmed
// input comes back unchanged.
std::string firstArtistName(std::string_view artist) {
  std::string s(artist);
  for (const char *sep : {"、", ",", "，", "&", " feat.", " ft."}) {
    s = util::replaceAll(std::move(s), sep, "/");
  }
  std::size_t start = 0;
  // After a trailing slash start equals the size, which substr still accepts; the piece is then
  // empty and the loop ends.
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

// Builds a comparison key by dropping spaces, punctuation and symbols, so "Hello, World 2 (Live)"
// becomes "helloworld2live". Letters of any script stay, but of the numerals only decimal digits
// do. The result can be empty.
std::string normalizeKey(std::string_view s) {
  const std::string lower = util::toLower(util::trimSpace(s));
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    const auto d = util::decodeRune(lower, i);
    // Length 1 tells a malformed byte from a real U+FFFD, which takes three bytes in UTF-8.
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

// Makes two passes so that an exact title beats an earlier loose one: for "Song", a list of "Song
// (Live)" and "Song" by the same singer gives the second. The loose pass accepts containment in
// either direction. Within a pass the earlier hit wins, and an empty artist key accepts any
// singer.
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
    if ((contains(n, t) || contains(t, n)) && (a.empty() || contains(g, a) || contains(a, g))) {
      return s;
    }
  }
  return std::nullopt;
}

// A failed search, an empty list and a list without a match give the same error; an error from
// resolveLink is passed on as it is.
util::Result<ResolveResult> resolveCross(const platforms::Platform &p, const PlatformEnv &env,
                                         const std::string &title, const std::string &artist,
                                         const std::string &quality) {
  const std::string unmatched = std::string(p.displayName()) + "未匹配到曲目";
  auto hits = p.search(env, crossQuery(title, artist), 1, p.crossPageSize());
  if (!hits || hits->list.empty()) {
    return util::fail(unmatched);
  }
  auto pick = pickBestSong(hits->list, title, artist);
  if (!pick) {
    return util::fail(unmatched);
  }
  return p.resolveLink(env, pick->Songmid, quality);
}

namespace {

// The delay after which the next candidate starts beside a slow one: YORVI_HEDGE_MS when
// set to a positive number of milliseconds, 1.5 s otherwise.
std::chrono::milliseconds hedgeDelay() {
  static const std::chrono::milliseconds delay = [] {
    const char *v = std::getenv("YORVI_HEDGE_MS");
    char *end = nullptr;
    const long ms = v != nullptr ? std::strtol(v, &end, 10) : 0;
    // The whole value must be a number: "250" gives 250 ms, "250ms" falls back to 1500. Testing ms
    // first keeps the null end of an unset variable from being dereferenced.
    return ms > 0 && end != v && *end == '\0' ? std::chrono::milliseconds(ms)
                                              : std::chrono::milliseconds(1500);
  }();
  return delay;
}

// Runs the candidates in order, starting the next one beside a candidate that has not
// finished after the hedge delay, and returns the first in order that passes: a later
// success waits until every earlier candidate has failed. `stop` ends them all.
std::optional<ResolveResult>
firstInOrder(os::StopToken stop,
             const std::vector<std::function<std::optional<ResolveResult>(os::StopToken)>> &list) {
  // Guarded by mu. In outcome, an empty outer optional means not finished or not started, and an
  // empty inner one means the candidate failed.
  struct Shared {
    os::Mutex mu;
    os::StopCondVar changed;
    std::vector<std::optional<std::optional<ResolveResult>>> outcome; // set when finished
  } shared;
  shared.outcome.resize(list.size());
  os::StopSource all;
  const os::StopCallback forward(stop, [&] { all.request_stop(); });
  std::vector<os::Thread> running; // destroyed first: stopped and joined before `shared`
  auto startNext = [&] {
    const std::size_t i = running.size();
    // The index is copied because the local variable is gone by the time the thread reads it. The
    // thread follows the token of `all`, so one request ends every candidate.
    running.emplace_back([&, i](os::StopToken) {
      auto r = list[i](all.get_token());
      std::lock_guard lock(shared.mu);
      shared.outcome[i] = std::move(r);
      shared.changed.notify_all();
    });
  };
  std::optional<ResolveResult> winner;
  std::size_t first = 0; // the earliest candidate not known to have failed
  auto lastStart = std::chrono::steady_clock::now();
  std::unique_lock lock(shared.mu);
  // With a 1.5 s delay, candidate 0 starts at 0 s and candidate 1 at 1.5 s. If 1 succeeds at 2 s,
  // its result waits; if 0 then fails at 2.5 s, first moves to 1 and that result wins before
  // candidate 2 would start at 3 s.
  while (first < list.size() && !stop.stop_requested()) {
    if (shared.outcome[first]) {
      if (*shared.outcome[first]) {
        winner = std::move(*shared.outcome[first]);
        break;
      }
      ++first;
      continue;
    }
    // The earliest open candidate has not started yet, or has run past the hedge delay.
    const bool more = running.size() < list.size();
    const auto hedgeAt = lastStart + hedgeDelay();
    // When first reaches a candidate that was never started, nothing earlier is open, so it starts
    // at once without waiting for the delay.
    if (first == running.size() || (more && std::chrono::steady_clock::now() >= hedgeAt)) {
      // Released while the thread is created, so that running candidates can record their outcomes
      // meanwhile.
      lock.unlock();
      startNext();
      lock.lock();
      lastStart = std::chrono::steady_clock::now();
      continue;
    }
    auto finished = [&] { return shared.outcome[first].has_value(); };
    if (more) {
      shared.changed.wait_until(lock, stop, hedgeAt, finished);
    } else {
      shared.changed.wait(lock, stop, finished);
    }
  }
  lock.unlock();
  // The threads are still joined on return, so the references they hold into the caller stay
  // valid, and a candidate slow to notice the stop delays the result.
  all.request_stop(); // the rest are no longer needed
  return winner;
}

} // namespace

util::Result<ResolveResult> resolveAudio(os::StopToken stop, const PlatformEnv &env,
                                         const net::HttpClient &probeClient,
                                         const std::string &source, const std::string &songmid,
                                         const std::string &title, const std::string &singer,
                                         const std::string &quality) {
  const std::string q = normalizeQuality(quality);
  std::atomic<bool> restricted = false;
  using Resolver = std::function<util::Result<ResolveResult>(const PlatformEnv &)>;
  // One candidate: its resolver (its platform requests end with `cand`), then the probe.
  auto check = [&](const Resolver &resolver, os::StopToken cand) -> std::optional<ResolveResult> {
    if (cand.stop_requested()) {
      return std::nullopt;
    }
    auto r = resolver(PlatformEnv{env.hosts, env.client, cand});
    if (!r) {
      return std::nullopt;
    }
    auto link = mediaURL(util::trimSpace(r->URL));
    if (!link) {
      return std::nullopt;
    }
    auto probe = probeAudio(cand, probeClient, link->text);
    if (!probe || probe->Format == "m4a") {
      return std::nullopt;
    }
    // Sizes from 1 to 921599 bytes count as a preview; an unstated size (-1) or 0 passes. The flag
    // affects just the final error text and is atomic because candidates run on several threads.
    if (probe->Size >= 1 && probe->Size < kPreviewBelow) {
      restricted = true;
      return std::nullopt;
    }
    // The caller gets the link text that was probed, not the resolver's raw one.
    r->URL = link->text;
    r->Format = probe->Format;
    if (probe->Format == "flac") {
      r->Quality = "flac";
    }
    return *r;
  };

  // The chain: the own platform's link, then the cross-platform matches in chain order.
  std::vector<Resolver> chain;
  if (const platforms::Platform *own = platforms::find(source);
      own != nullptr && own->resolvesKey(songmid)) {
    chain.emplace_back(
        [own, &songmid, &q](const PlatformEnv &e) { return own->resolveLink(e, songmid, q); });
  }
  // Without a title there is nothing to search for, so the own platform is the sole possible
  // candidate; if that is missing too, the list is empty and the NoLink error follows.
  if (!util::trimSpace(title).empty()) {
    for (const platforms::Platform *p : platforms::crossChain()) {
      chain.emplace_back([p, &title, &singer, &q](const PlatformEnv &e) {
        return resolveCross(*p, e, title, singer, q);
      });
    }
  }
  std::vector<std::function<std::optional<ResolveResult>(os::StopToken)>> candidates;
  for (const auto &resolver : chain) {
    // Captures a reference to the element in chain, so chain must not change from here on.
    candidates.emplace_back([&](os::StopToken cand) { return check(resolver, cand); });
  }
  if (auto r = firstInOrder(stop, candidates)) {
    return *r;
  }
  const std::string name(util::trimSpace(title));
  if (restricted) {
    return util::fail("《" + name +
                          "》暂无可下载的完整音源（VIP / 付费或版权限制），可换其他版本试试",
                      util::ErrorKind::NoLink);
  }
  return util::fail("暂未找到《" + name + "》可用的音源直链", util::ErrorKind::NoLink);
}

// Quality is passed untrimmed because normalizeQuality trims it.
util::Result<std::string> freshLink(os::StopToken stop, const PlatformEnv &env,
                                    const net::HttpClient &probeClient, const LinkQuery &song) {
  auto r = resolveAudio(stop, env, probeClient, std::string(util::trimSpace(song.source)),
                        std::string(util::trimSpace(song.songmid)),
                        std::string(util::trimSpace(song.title)),
                        std::string(util::trimSpace(song.singer)), song.quality);
  if (!r) {
    return std::unexpected(r.error());
  }
  return r->URL;
}

LinkRefresher defaultLinkRefresher() {
  return [](os::StopToken stop, const LinkQuery &song) {
    // The environment is built anew for each call around that call's stop token, while the two
    // clients are shared.
    return freshLink(stop, PlatformEnv{net::hosts(), platformClient(), stop}, mediaProbeClient(),
                     song);
  };
}

} // namespace resolve
