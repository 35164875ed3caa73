#pragma once

#include "platforms/platform.h"

namespace platforms {

util::Result<SearchResult> searchKuGou(const PlatformEnv &env, const std::string &keyword,
                                       std::int64_t page, std::int64_t pageSize);
// The play-info link of a file hash (`quality` is not used: the hash names one file).
util::Result<ResolveResult> resolveKuGouHash(const PlatformEnv &env, const std::string &hash,
                                             const std::string &quality);
// LRC text, "" on any failure.
std::string fetchKuGouLyricByHash(const PlatformEnv &env, const std::string &hash);
std::string searchAndFetchKuGouLyric(const PlatformEnv &env, const std::string &word);
// The first hit's album-picture address (400 pixels), or "".
std::string searchKuGouCover(const PlatformEnv &env, const std::string &word);

const Platform &kugou();

} // namespace platforms
