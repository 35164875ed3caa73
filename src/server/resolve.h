#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "server/search.h"
#include "util/error.h"

namespace server {

// One direct link found for a song.
struct ResolveResult {
  std::string URL;
  std::string Quality;  // "128k", "320k" or "flac"
  std::string Format;   // "mp3", "flac" (a guess before the probe confirms it)
  std::string Resolver; // "酷我直链", "网易云直链" or "酷狗直链"
};
util::json::Value toJSON(const ResolveResult &r);

std::string normalizeQuality(std::string_view q);
std::string detectURLFormat(std::string_view link);

util::Result<ResolveResult> resolveKuWo(const PlatformEnv &env, const std::string &id,
                                        const std::string &quality);
util::Result<ResolveResult> resolveNetEase(const PlatformEnv &env, const std::string &id);
util::Result<ResolveResult> resolveKuGouHash(const PlatformEnv &env, const std::string &hash,
                                             const std::string &quality);

std::string firstArtistName(std::string_view artist);
std::string normalizeKey(std::string_view s);
// The picked hit, or nothing.
std::optional<SearchSong> pickBestSong(const std::vector<SearchSong> &list, std::string_view title,
                                       std::string_view artist);
std::optional<std::string> searchKuWoBestMatch(const PlatformEnv &env, const std::string &title,
                                               const std::string &artist);
util::Result<ResolveResult> resolveCrossKuWo(const PlatformEnv &env, const std::string &title,
                                             const std::string &artist, const std::string &quality);
util::Result<ResolveResult> resolveCrossKuGou(const PlatformEnv &env, const std::string &title,
                                              const std::string &artist,
                                              const std::string &quality);
util::Result<ResolveResult> resolveCrossNetEase(const PlatformEnv &env, const std::string &title,
                                                const std::string &artist);

// The own platform's candidate, then KuWo, KuGou and NetEase by title and artist; each
// candidate's link is probed and the first full MP3 or FLAC wins.
util::Result<ResolveResult> resolveAudio(std::stop_token stop, const PlatformEnv &env,
                                         const net::HttpClient &probeClient,
                                         const std::string &source, const std::string &songmid,
                                         const std::string &title, const std::string &singer,
                                         const std::string &quality);

} // namespace server
