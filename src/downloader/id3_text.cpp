/*
 * Turns UTF-8 text into the UTF-16LE strings of ID3 frames, with a byte order mark and a
 * terminator.
 */
#include "downloader/id3_text.h"

#include <cstdint>

#include "util/text.h"

namespace downloader {
namespace {

void appendUnit(std::string &b, std::uint32_t u) {
  b.push_back(static_cast<char>(u & 0xFF));
  b.push_back(static_cast<char>(u >> 8));
}

} // namespace

void appendUTF16String(std::string &buf, std::string_view text) {
  buf.push_back('\xFF');
  buf.push_back('\xFE');
  for (std::size_t i = 0; i < text.size();) {
    const auto d = util::decodeRune(text, i);
    i += d.length;
    if (d.rune >= 0x10000) {
      // U+1F600 gives v = 0xF600, whose upper bits make D83D and whose low ten bits make DE00.
      const std::uint32_t v = d.rune - 0x10000;
      appendUnit(buf, 0xD800 + (v >> 10));
      appendUnit(buf, 0xDC00 + (v & 0x3FF));
    } else {
      appendUnit(buf, d.rune);
    }
  }
  buf.push_back('\0');
  buf.push_back('\0');
}

} // namespace downloader
