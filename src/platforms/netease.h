#pragma once

#include "platforms/platform.h"

namespace platforms {

util::Result<SearchResult> searchNetEase(const PlatformEnv &env, const std::string &keyword,
                                         std::int64_t page, std::int64_t pageSize);
// The outer media address of a numeric id; no request is made.
util::Result<ResolveResult> resolveNetEase(const PlatformEnv &env, const std::string &id);
// "lrc"."lyric" as served, "" on any failure.
std::string fetchNetEaseLyricByID(const PlatformEnv &env, const std::string &id);
std::string searchAndFetchNetEaseLyric(const PlatformEnv &env, const std::string &word);
// The first hit's album picture, or "".
std::string searchNetEaseCover(const PlatformEnv &env, const std::string &word);

// One NetEase song record, as searches ("result.songs") and playlists ("result.tracks")
// carry it: the artists' names joined with `separator` (empty when there are none); type
// errors are noted in `rd`.
SearchSong netEaseSong(util::json::Reader &rd, const util::json::Value &song,
                       std::string_view separator);
// The tracks of a NetEase playlist (`id` in decimal), mapped by netEaseSong with ", ".
// Transport failures, a status other than 200 and answers that are not an object with
// "result"."tracks" an array (when present) are errors; no tracks give an empty list.
util::Result<std::vector<SearchSong>> netEasePlaylist(const PlatformEnv &env,
                                                      const std::string &id);

const Platform &netease();

} // namespace platforms
