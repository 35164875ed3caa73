/*
 * Runs song searches on one platform or on all of them and reports platform failures beside the
 * hits instead of failing as a whole. searchSongs picks the platform and falls back to
 * searchAllSources, which gives each platform a thread and merges under one mutex. Merged hits
 * stand in the order the platforms answered, so the same query can come back ordered differently.
 */
#include "resolve/search.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "os/stop.h"
#include "os/thread_name.h"
#include "platforms/registry.h"
#include "util/text.h"

namespace resolve {

const net::HttpClient &platformClient() {
  static const net::HttpClient client(
      net::platformClientConfig("platform", std::chrono::milliseconds(8000)));
  return client;
}

PlatformEnv defaultPlatformEnv() {
  return PlatformEnv{net::hosts(), platformClient()};
}

namespace {

platforms::SearchFailure failureOf(const platforms::Platform &p, std::string error) {
  return {std::string(p.code()), std::string(p.displayName()), std::move(error)};
}

} // namespace

SearchResult searchAllSources(const PlatformEnv &env, const std::string &keyword, std::int64_t page,
                              std::int64_t pageSize) {
  // Asks each platform for at least 15 hits, since duplicates drop out: a page size of 5 requests
  // 15 from each and cuts the merged list to 5.
  const std::int64_t perPlatform = std::max<std::int64_t>(pageSize, 15);
  // Declared before the threads that use them, so they outlive the join.
  os::Mutex mu;
  std::unordered_set<std::string> seen;
  SearchResult merged;
  {
    std::vector<os::Thread> tasks;
    for (const platforms::Platform *p : platforms::all()) {
      tasks.emplace_back([&, p, name = "search-" + std::string(p->code())] {
        os::nameThisThread(name.c_str());
        auto r = p->search(env, keyword, page, perPlatform);
        // Taken after the search has returned, so the requests run in parallel and just the
        // merging is serialised.
        std::lock_guard lock(mu);
        if (!r) {
          merged.failures.push_back(failureOf(*p, r.error().text()));
          return;
        }
        if (r->list.empty() && !r->problem.empty()) {
          merged.failures.push_back(failureOf(*p, r->problem));
        }
        for (auto &song : r->list) {
          std::string key = util::toLower(util::trimSpace(song.Name)) + "_" +
                            util::toLower(util::trimSpace(song.Singer));
          if (seen.insert(std::move(key)).second) {
            merged.list.push_back(std::move(song));
          }
        }
      });
    }
  } // joins them all
  // A page size of 0 or less leaves the list uncut. The total below counts the hits kept, not what
  // the platforms hold.
  if (pageSize > 0 && static_cast<std::int64_t>(merged.list.size()) > pageSize) {
    merged.list.resize(static_cast<std::size_t>(pageSize));
  }
  merged.total = static_cast<std::int64_t>(merged.list.size());
  // In the registry's order, whichever answered first.
  std::ranges::sort(merged.failures, {}, [](const platforms::SearchFailure &f) {
    // The sort key is the platform's position in the registry.
    const auto &list = platforms::all();
    return std::ranges::find_if(
               list, [&f](const platforms::Platform *p) { return p->code() == f.source; }) -
           list.begin();
  });
  return merged;
}

SearchResult searchSongs(const PlatformEnv &env, const std::string &source,
                         const std::string &keyword, std::int64_t page, std::int64_t pageSize) {
  const platforms::Platform *p = platforms::find(source);
  if (p == nullptr) {
    return searchAllSources(env, keyword, page, pageSize);
  }
  auto r = p->search(env, keyword, page, pageSize);
  if (!r) {
    SearchResult failed;
    failed.failures.push_back(failureOf(*p, r.error().text()));
    return failed;
  }
  if (r->list.empty() && !r->problem.empty()) {
    r->failures.push_back(failureOf(*p, r->problem));
  }
  return std::move(*r);
}

} // namespace resolve
