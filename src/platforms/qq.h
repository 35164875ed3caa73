#pragma once

#include "platforms/platform.h"

namespace platforms {

util::Result<SearchResult> searchTencent(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize);
util::Result<SearchResult> parseTencentSearch(const PlatformEnv &env, std::string_view body);
// The Base64 lyric of a song mid as text, "" on any failure.
std::string fetchTencentLyricByMid(const PlatformEnv &env, const std::string &mid);

const Platform &qq();

} // namespace platforms
