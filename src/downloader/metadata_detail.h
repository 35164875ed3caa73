#pragma once

#include <optional>
#include <string>

#include "downloader/lyrics.h"
#include "util/json.h"

// Request and decoding helpers shared by the lyric and cover look-ups.
namespace downloader::metadata_detail {

// The first JSON value of the body (or, with `whole`, the body as one value); it must be
// an object or null.
std::optional<util::json::Value> decodeObject(std::string_view body, bool whole);
// GET (net::getWhole) and decode; nullopt on any failure.
std::optional<util::json::Value> getFirstJSON(const MetadataEnv &env, const std::string &url,
                                              net::HeaderList headers);
// KuWo's search answers with single quotes: every one becomes a double quote first.
std::optional<util::json::Value> getQuotedJSON(const MetadataEnv &env, const std::string &url,
                                               net::HeaderList headers);
// An array member whose elements must be objects (null elements are empty records).
const util::json::Value *records(util::json::Reader &rd, const util::json::Value *obj,
                                 std::string_view name);

// `field` of the first record of the array `list` (every record is checked for its type);
// nullopt when the array is absent or empty.
std::optional<std::string> firstRecordString(util::json::Reader &rd, const util::json::Value *obj,
                                             std::string_view list, std::string_view field);

// The one-hit searches the lyric and cover look-ups share.
std::optional<util::json::Value> kugouSearch(const MetadataEnv &env, const std::string &word);
std::optional<util::json::Value> kuwoSearch(const MetadataEnv &env, const std::string &word);
std::optional<util::json::Value> neteaseSearch(const MetadataEnv &env, const std::string &word);

} // namespace downloader::metadata_detail
