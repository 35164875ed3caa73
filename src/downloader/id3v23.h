#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "downloader/tag_data.h"
#include "util/error.h"

namespace downloader {

std::string usltBody(std::string_view lyric);
// The picture frame body, its MIME type detectImageMime's or `mime`, "image/jpeg" when empty.
std::string apicBody(std::string_view image);
std::string apicBody(std::string_view image, std::string_view mime);
// "image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp" or "" (fewer than 12 bytes
// or unknown).
std::string detectImageMime(std::string_view bytes);

// A complete ID3v2.3 tag: TIT2, TPE1, TALB (trimmed), USLT, SYLT, APIC in that order, each
// only when it has content; no padding.
std::string buildID3v23Tag(const TagData &tags);

// Bytes an existing ID3v2 tag takes at the front of a file, given its first bytes (0 when
// they do not start a tag): header, syncsafe size and, with the footer flag, the footer.
std::uint64_t id3v2SkipLength(std::string_view head);

// The temporary file of an MP3 tag rewrite: ".yorvi-tag-<number>.tmp" in the file's folder.
// The number is derived from the file's name, not random, so that what an abruptly ended
// run left behind is found again when a new order for the same path starts.
std::string mp3TagTempPath(const std::string &path);

// Replaces the file's leading ID3v2 tag (if any) by `tag`, streaming the rest through a
// util::FileReplacement. Every failure leaves the original untouched and no temporary file
// behind.
util::Status writeMP3WithTag(const std::string &path, std::string_view tag);

// The same with the rename step and the retry wait replaceable (tests).
using RenameFn = std::function<int(const char *from, const char *to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
util::Status writeMP3WithTag(const std::string &path, std::string_view tag, const RenameFn &rename,
                             const SleepFn &sleep);

} // namespace downloader
