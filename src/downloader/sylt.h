#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace downloader {

// One timed lyric line.
struct syltText {
  std::string Text;
  std::uint32_t Time = 0; // milliseconds from the start
};

// Timed lines of LRC text: every time tag "[m:s]", "[m:s.f]" or "[m:s:f]" of a line gives
// one entry with the line's text (time and word-timing tags removed, trimmed). Lines without
// a tag or without text are skipped; the order is the text's, not sorted.
std::vector<syltText> parseLRCTexts(std::string_view text);

// The SYLT frame body for the text, or nothing when it has no timed line.
std::optional<std::string> buildSyltBody(std::string_view text);
// The same for lines already parsed: nothing when there are none.
std::optional<std::string> buildSyltBody(const std::vector<syltText> &lines);

} // namespace downloader
