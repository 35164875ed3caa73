#pragma once

// Text as ID3v2.3 frames carry it, shared by the tag writer and the SYLT builder.
#include <string>
#include <string_view>

namespace downloader {

// FF FE, the text as UTF-16LE (surrogate pairs above U+FFFF, U+FFFD for invalid UTF-8), 00 00.
void appendUTF16String(std::string &buf, std::string_view text);

} // namespace downloader
