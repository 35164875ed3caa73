#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/tag_data.h"
#include "util/error.h"
#include "yorvi_config.h"

namespace downloader {

struct FlacBlock {
  std::uint8_t type = 0; // 0 STREAMINFO, 1 PADDING, 3 SEEKTABLE, 4 VORBIS_COMMENT, 6 PICTURE...
  std::string body;
};

struct FlacFile {
  std::vector<FlacBlock> blocks;
  std::string_view audio; // the frames, from the first frame sync to the end
};

// Splits a FLAC file into its metadata blocks and audio frames. Fails on a missing
// signature, a block running past the end, no audio, or audio that does not start with a
// frame sync (FF, then a byte whose top six bits are 111110).
util::Result<FlacFile> parseFlac(std::string_view data);

struct VorbisComment {
  std::string vendor;
  std::vector<std::string> fields; // "NAME=value"
};
std::optional<VorbisComment> decodeVorbisComment(std::string_view body);
std::string encodeVorbisComment(const VorbisComment &c);

// A PICTURE block body for the cover, or nothing when it cannot be decoded as the narrow
// type ("image/png" for a PNG signature, "image/jpeg" for everything else).
std::optional<std::string> flacPictureBody(std::string_view cover);

// The new file: old blocks without comments and pictures, the merged comment with TITLE,
// ARTIST, ALBUM (always, as given) and the lyric fields (when there are lyrics) appended, the
// picture when the cover is a PNG or JPEG that measures, the unchanged audio.
// The signature and the new block list, without the audio.
util::Result<std::string> buildFlacMetadata(const FlacFile &file, const TagData &tags);
util::Result<std::string> rewriteFlac(const FlacFile &file, const TagData &tags);

// Reads, rewrites and atomically replaces the file (temporary file in the same folder,
// fsync, rename). A file that cannot be parsed is left untouched.
util::Status tagFlacFile(const std::string &path, const TagData &tags);

inline constexpr const char *kVorbisVendor = "yorvi-downloader " YORVI_VERSION;

} // namespace downloader
