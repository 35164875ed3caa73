#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Decodes one UTF-8 sequence at `pos`. Invalid or truncated input yields U+FFFD and a
// length of 1, so every byte is consumed exactly once.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
};
DecodedRune decodeRune(std::string_view s, std::size_t pos);
void appendUTF8(std::string &out, char32_t rune);

// Unicode white space: ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool isSpaceRune(char32_t r);

// Removes Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);

// Full Unicode lower-casing; invalid UTF-8 bytes become U+FFFD.
std::string toLower(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// True for a non-empty run of ASCII digits and nothing else.
bool isAllDigits(std::string_view s);

bool containsText(std::string_view s, std::string_view part);

// True when every byte sequence is valid UTF-8.
bool isValidUTF8(std::string_view s);

// Every (or the first) occurrence of `from` replaced by `to`; an empty `from` changes nothing.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::string replaceFirst(std::string s, std::string_view from, std::string_view to);

} // namespace util
