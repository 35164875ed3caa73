#pragma once

#include <cstdint>
#include <string>

#include "platforms/platform.h"

// Searches over the platform registry.
namespace resolve {

using platforms::PlatformEnv;
using platforms::SearchResult;

// The process-wide platform client: 8 s per exchange, 10 redirects, proxy from the
// environment, no cookies.
const net::HttpClient &platformClient();
PlatformEnv defaultPlatformEnv();

// Asks every platform at once and merges the hits (duplicates by trimmed, lower-cased name
// and singer dropped, first one wins); never fails.
SearchResult searchAllSources(const PlatformEnv &env, const std::string &keyword, std::int64_t page,
                              std::int64_t pageSize);
// The platform named by `source`, or all of them when it names none; a failed search gives
// an empty result.
SearchResult searchSongs(const PlatformEnv &env, const std::string &source,
                         const std::string &keyword, std::int64_t page, std::int64_t pageSize);

} // namespace resolve
