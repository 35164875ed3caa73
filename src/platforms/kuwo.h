#pragma once

#include "platforms/platform.h"

namespace platforms {

util::Result<SearchResult> searchKuWo(const PlatformEnv &env, const std::string &keyword,
                                      std::int64_t page, std::int64_t pageSize);
// The link of a numeric song id; `quality` "128k" lets the platform pick its standard rate.
util::Result<ResolveResult> resolveKuWo(const PlatformEnv &env, const std::string &id,
                                        const std::string &quality);
// LRC text built from the timed lines, "" on any failure.
std::string fetchKuWoLyricByMusicID(const PlatformEnv &env, const std::string &id);
std::string searchAndFetchKuWoLyric(const PlatformEnv &env, const std::string &word);
// The first hit's album-picture address, or "".
std::string searchKuWoCover(const PlatformEnv &env, const std::string &word);
// Album pictures on the KuWo image hosts (img<digits>.kuwo.cn) in the 120, 240 or 300
// folder asked for at 500; idempotent.
std::string enlargeKuWoCover(std::string address);

const Platform &kuwo();

} // namespace platforms
