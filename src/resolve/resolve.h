#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/stop.h"
#include "platforms/platform.h"
#include "util/error.h"

// The resolve chain: a song's own link, then matches found on other platforms, each
// candidate's link probed.
namespace resolve {

using platforms::PlatformEnv;
using platforms::ResolveResult;
using platforms::SearchSong;

// "128k" for "128", "128k" and "128kbps" (trimmed, any case); "320k" otherwise.
std::string normalizeQuality(std::string_view q);

std::string firstArtistName(std::string_view artist);
// Lower-cased letters and digits only.
std::string normalizeKey(std::string_view s);
// The picked hit, or nothing.
std::optional<SearchSong> pickBestSong(const std::vector<SearchSong> &list, std::string_view title,
                                       std::string_view artist);
// Searches `p` by title and first artist, picks the best hit and resolves its link.
util::Result<ResolveResult> resolveCross(const platforms::Platform &p, const PlatformEnv &env,
                                         const std::string &title, const std::string &artist,
                                         const std::string &quality);

// The own platform's candidate, then the cross-platform chain by title and artist; each
// candidate's link is probed and the first full MP3 or FLAC wins.
util::Result<ResolveResult> resolveAudio(os::StopToken stop, const PlatformEnv &env,
                                         const net::HttpClient &probeClient,
                                         const std::string &source, const std::string &songmid,
                                         const std::string &title, const std::string &singer,
                                         const std::string &quality);

// The song whose link is renewed, as an order names it.
struct LinkQuery {
  std::string source;
  std::string songmid;
  std::string title;
  std::string singer;
  std::string quality;
};

// A fresh direct link for a song whose link a server refuses, or the resolver's error.
using LinkRefresher =
    std::function<util::Result<std::string>(os::StopToken stop, const LinkQuery &song)>;

// The resolve chain for `song`, its fields trimmed; the winner's link.
util::Result<std::string> freshLink(os::StopToken stop, const PlatformEnv &env,
                                    const net::HttpClient &probeClient, const LinkQuery &song);
// The program's refresher: freshLink on the process's platforms (net::hosts(), the platform
// and probe clients). The service and the command line both renew links through it.
LinkRefresher defaultLinkRefresher();

} // namespace resolve
