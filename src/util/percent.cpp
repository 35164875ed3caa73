/*
 * Escapes and unescapes text for URLs one byte at a time. The caller's predicate, such as
 * unreservedByte, decides what stays as it is, so a multi-byte UTF-8 character becomes one %XX for
 * each byte the predicate refuses.
 */
#include "util/percent.h"

namespace util {

bool unreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string percentEncode(std::string_view s, bool (*plain)(unsigned char), bool plusForSpace) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const unsigned char c : s) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
    } else if (plusForSpace && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view s, PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // For "%41" at i = 0, i + 2 is 2, below the size 3, so both digits are read and 4 * 16 + 1
      // gives 'A'. A "%" nearer the end gets -1 for both.
      const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (how.strict) {
        return std::nullopt;
      }
    }
    out.push_back(how.plusIsSpace && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

} // namespace util
