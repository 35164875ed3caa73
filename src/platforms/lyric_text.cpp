/*
 * Prepares search words and turns raw lyric data into text, working purely on the strings it is
 * given. KuGou lyrics pass through decodeBase64, then kugouLyricText, which settles the encoding
 * and ends with dropBOM. KuWo lyrics are built one line at a time by kuwoLyricLine. Only
 * decodeBase64 can fail; the others fall back to a usable value.
 */
#include "platforms/lyric_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "os/locale.h"
#include "util/text.h"

namespace platforms {
namespace {

// Compares code points, not bytes: the wide brackets take three bytes each in UTF-8, so the caller
// has to decode first.
bool isBracket(char32_t r) {
  switch (r) {
  case U'《':
  case U'》':
  case U'【':
  case U'】':
  case U'(':
  case U')':
  case U'[':
  case U']':
  case U'（':
  case U'）':
    return true;
  default:
    return false;
  }
}

} // namespace

std::string sanitizeSearchWord(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = util::decodeRune(s, i);
    if (isBracket(d.rune)) {
      out.push_back(' ');
    } else {
      // Copies the source bytes of the character instead of encoding it again, so text other than
      // brackets passes through unaltered.
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return std::string(util::trimSpace(out));
}

std::string searchWordFor(std::string_view title, std::string_view singer) {
  // The outer trim removes the joining blank when title or singer is empty.
  return std::string(util::trimSpace(sanitizeSearchWord(title) + " " + sanitizeSearchWord(singer)));
}

std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') {
      return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
      return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
      return c - '0' + 52;
    }
    if (c == '+') {
      return 62;
    }
    if (c == '/') {
      return 63;
    }
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') {
      clean.push_back(c);
    }
  }
  // Checked after the line breaks are gone. It also keeps the group loop below from reading past
  // the end.
  if (clean.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last group's final one or two places.
        if (!last || k < 2) {
          return std::nullopt;
        }
        ++pad;
        v[k] = 0;
        continue;
      }
      // Once padding has begun only more padding may follow, so "AB=C" is refused.
      if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, that is three bytes. "TWE=" gives 19, 22, 4, 0, so n is
    // 0x4D6100; the one pad drops the last byte and leaves "Ma".
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) {
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(n & 0xFF));
    }
  }
  return out;
}

// Splits the seconds into minutes, seconds and hundredths: "75.5" gives whole 75 and hundredths
// 50, so the line starts with [01:15.50].
std::string kuwoLyricLine(std::string_view time, std::string_view text) {
  if (time.size() > 1 && time[0] == '+' && time[1] != '-') {
    time.remove_prefix(1);
  }
  double value = 0;
  auto r = std::from_chars(time.data(), time.data() + time.size(), value);
  // Unreadable, non-finite or out-of-range times count as 0.
  if (r.ec != std::errc() || r.ptr != time.data() + time.size() || !(std::fabs(value) < 9e15)) {
    // The negated comparison also catches NaN, which compares false with everything, and the limit
    // keeps the cast to long long in range.
    value = 0;
  }
  const auto whole = static_cast<long long>(value); // truncates toward zero
  const auto hundredths = static_cast<long long>((value - static_cast<double>(whole)) * 100);
  char head[96];
  std::snprintf(head, sizeof head, "[%02lld:%02lld.%02lld]", whole / 60, whole % 60, hundredths);
  std::string line = head;
  line.append(text);
  line.push_back('\n');
  return line;
}

std::string kugouLyricText(std::string bytes, std::string_view charset) {
  // Searching the lowered name for "gb" covers GBK, GB2312 and GB18030 alike.
  if (util::containsText(util::toLower(charset), "gb") || !util::isValidUTF8(bytes)) {
    if (auto decoded = os::fromGB18030(bytes)) {
      bytes = std::move(*decoded);
    }
  }
  return dropBOM(std::move(bytes));
}

std::string dropBOM(std::string s) {
  if (s.size() >= 3 && s.starts_with("\xEF\xBB\xBF")) {
    s.erase(0, 3);
  }
  return s;
}

} // namespace platforms
