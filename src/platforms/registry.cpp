/*
 * Holds the fixed list of platforms and derives two rankings from it, one for the cross-platform
 * chain and one for matching hosts to a Referer. Each list is built once, on first use, and kept
 * for the life of the program, so a platform's ranks must not change at run time.
 */
#include "platforms/registry.h"

#include <algorithm>

#include "platforms/kugou.h"
#include "platforms/kuwo.h"
#include "platforms/netease.h"
#include "platforms/qq.h"
#include "util/text.h"

namespace platforms {
namespace {

// Those that have a rank of `rank`, ordered by it.
template <class Rank> std::vector<const Platform *> ranked(Rank rank) {
  std::vector<const Platform *> out;
  for (const Platform *p : all()) {
    // Tests whether a rank exists, not its value, so rank 0 counts.
    if (rank(*p)) {
      out.push_back(p);
    }
  }
  // Platforms of equal rank keep their order from all().
  std::stable_sort(out.begin(), out.end(),
                   [&](const Platform *a, const Platform *b) { return *rank(*a) < *rank(*b); });
  return out;
}

} // namespace

const std::vector<const Platform *> &all() {
  static const std::vector<const Platform *> list{&kugou(), &kuwo(), &netease(), &qq()};
  return list;
}

const Platform *find(std::string_view code) {
  for (const Platform *p : all()) {
    if (p->code() == code) {
      return p;
    }
  }
  return nullptr;
}

const std::vector<const Platform *> &crossChain() {
  static const auto chain = ranked([](const Platform &p) { return p.crossRank(); });
  return chain;
}

std::string refererForURL(const net::HostTable &hosts, std::string_view address) {
  static const auto byHost = ranked([](const Platform &p) { return p.hostRank(); });
  // The first platform without a host rank. The search result is dereferenced unchecked, so at
  // least one platform must stay unranked; qq() does.
  static const Platform *const fallback = [] {
    const auto &list = all();
    return *std::find_if(list.begin(), list.end(),
                         [](const Platform *p) { return !p->hostRank(); });
  }();
  auto url = net::parseUrl(address);
  if (!url) {
    return fallback->referer(hosts);
  }
  std::string host = url->host;
  if (!url->port.empty()) {
    host += ":" + url->port;
  }
  // Platforms compare lower-cased hosts with the port attached, such as "example.com:8080".
  host = util::toLower(host);
  for (const Platform *p : byHost) {
    if (p->ownsHost(host)) {
      return p->referer(hosts);
    }
  }
  return fallback->referer(hosts);
}

} // namespace platforms
