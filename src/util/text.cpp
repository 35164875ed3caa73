/*
 * Decodes, checks and transforms UTF-8 text, with no state shared between calls. trimSpace,
 * toLower and isValidUTF8 walk the text through decodeRune and rely on the length it returns;
 * because a bad byte counts as length 1, their walks end on malformed text too. toLower writes its
 * result back through appendUTF8, while the ASCII helpers and the replace functions compare raw
 * bytes.
 */
#include "util/text.h"

#include <utf8proc.h>

namespace util {

// Needs pos < s.size(), since the first byte is read unchecked. The lead byte gives the number of
// continuation bytes and the top bits, and each further byte adds six bits: E2 82 AC starts at 2,
// becomes 0x82, then 0x20AC, returned with length 3.
DecodedRune decodeRune(std::string_view s, std::size_t pos) {
  constexpr DecodedRune bad{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // With E2 82 at the end of the text, 2 bytes remain and need is 2, so the loop would read a
  // third byte past the end.
  if (s.size() - pos <= need) {
    return bad;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      return bad;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // min turns away overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
  // U+10FFFF have no valid UTF-8 form.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return bad;
  }
  return {r, need + 1};
}

void appendUTF8(std::string &out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = 0xFFFD;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpaceRune(char32_t r) {
  switch (r) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = decodeRune(s, begin);
    if (d.rune == 0xFFFD && d.length == 1 && static_cast<unsigned char>(s[begin]) >= 0x80) {
      break;
    }
    if (!isSpaceRune(d.rune)) {
      break;
    }
    begin += d.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // step back to the start of the last rune
    std::size_t start = end - 1;
    // Steps back over continuation bytes, looking at four bytes at most, the longest valid
    // sequence.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    auto d = decodeRune(s, start);
    if (start + d.length != end) {
      break; // not a well-formed rune ending here
    }
    if (!isSpaceRune(d.rune)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    i += d.length;
    if (d.rune < 0x80) {
      out.push_back(static_cast<char>(d.rune >= 'A' && d.rune <= 'Z' ? d.rune + 32 : d.rune));
      continue;
    }
    appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
  }
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x + 32);
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y + 32);
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

bool isAllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool containsText(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decodeRune(s, i);
    // A real U+FFFD in the text is EF BF BD and decodes with length 3, so the length tells it from
    // an error.
    if (d.rune == 0xFFFD && d.length == 1) {
      return false;
    }
    i += d.length;
  }
  return true;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return s;
  }
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text; otherwise replacing "a" by "aa" would match its own output and loop
    // for ever.
    pos += to.size();
  }
  return s;
}

std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

} // namespace util
