/*
 * Prepares text for a terminal: escapes controls, measures and cuts strings, lays out tables,
 * formats durations and sizes, and reads row lists. Widths are columns, not bytes: displayWidth
 * and fitWidth both walk text through eachChar, and renderTable measures with the one and cuts
 * with the other. None of them calls safeText, which belongs before measuring because its
 * replacements can change a text's width. No state is kept between calls.
 */
#include "cli/terminal.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "util/text.h"

namespace cli {
namespace {

// Calls f(width, bytes) for each character of `text`.
template <class F> void eachChar(std::string_view text, F f) {
  const auto *p = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    int w = 1;
    if (n <= 0) {
      // Stepping one byte also keeps the loop moving, since utf8proc_iterate reports an error as a
      // negative length.
      n = 1; // an invalid byte shows as one replacement character
    } else {
      w = std::max(0, utf8proc_charwidth(cp));
    }
    f(w, static_cast<std::size_t>(n));
    p += n;
    left -= n;
  }
}

} // namespace

std::string safeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const util::DecodedRune d = util::decodeRune(text, i);
    if (d.rune < 0x20) {
      // The pictures follow the order of the controls, so adding is enough: ESC, 0x1B, becomes
      // U+241B.
      util::appendUTF8(out, 0x2400 + d.rune); // ␀ … ␟
    } else if (d.rune == 0x7F) {
      util::appendUTF8(out, 0x2421); // ␡
    } else if ((d.rune >= 0x80 && d.rune <= 0x9F) || (d.rune == 0xFFFD && d.length == 1)) {
      // A length of 1 tells a byte that did not decode from a U+FFFD really present in the text,
      // which takes three bytes and is copied below.
      util::appendUTF8(out, 0xFFFD);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

int displayWidth(std::string_view text) {
  int width = 0;
  eachChar(text, [&width](int w, std::size_t) { width += w; });
  return width;
}

std::string fitWidth(std::string_view text, int width, bool pad) {
  width = std::max(width, 0);
  std::string out;
  if (displayWidth(text) <= width) {
    out = text;
  } else {
    // Room for the ellipsis, one column wide.
    int used = 0;
    std::size_t at = 0;
    bool full = false;
    eachChar(text, [&](int w, std::size_t n) {
      // Once one character does not fit, all later ones are dropped too, even narrower ones, so
      // the result stays a prefix. With width 4, "日本語" keeps "日" (2 columns), as "本" would reach 4
      // and only 3 are free beside the ellipsis.
      if (full || used + w > width - 1) {
        full = true;
        return;
      }
      used += w;
      at += n;
    });
    out = std::string(text.substr(0, at)) + (width > 0 ? "…" : "");
  }
  // Measured again because a cut before a wide character can leave a column over: "日…" takes 3 of
  // 4 columns and gets one blank.
  if (pad) {
    out.append(static_cast<std::size_t>(std::max(0, width - displayWidth(out))), ' ');
  }
  return out;
}

std::string renderTable(const std::vector<std::string> &header,
                        const std::vector<std::vector<std::string>> &rows,
                        const std::vector<bool> &shrinkable, int maxWidth) {
  const std::size_t cols = header.size();
  std::vector<int> widths(cols, 0);
  for (std::size_t c = 0; c < cols; ++c) {
    widths[c] = displayWidth(header[c]);
    for (const auto &row : rows) {
      if (c < row.size()) {
        widths[c] = std::max(widths[c], displayWidth(row[c]));
      }
    }
  }
  // Two blanks go between neighbouring columns. The test for zero columns keeps the unsigned
  // subtraction from wrapping.
  const int gaps = 2 * static_cast<int>(cols > 0 ? cols - 1 : 0);
  auto total = [&] { return std::accumulate(widths.begin(), widths.end(), 0) + gaps; };
  // Each pass takes one column from the widest shrinkable one, the leftmost on a tie. Widths 10
  // and 6 with maxWidth 14 start at a total of 18 and end as 6 and 6. No column is shrunk below 3,
  // so a table may stay wider than maxWidth.
  while (maxWidth > 0 && total() > maxWidth) {
    int widest = -1;
    for (std::size_t c = 0; c < cols; ++c) {
      if (c < shrinkable.size() && shrinkable[c] && widths[c] > 3 &&
          (widest < 0 || widths[c] > widths[static_cast<std::size_t>(widest)])) {
        widest = static_cast<int>(c);
      }
    }
    if (widest < 0) {
      break;
    }
    --widths[static_cast<std::size_t>(widest)];
  }
  std::string out;
  auto line = [&](const std::vector<std::string> &cells) {
    std::string l;
    for (std::size_t c = 0; c < cols; ++c) {
      // A short row gets empty cells; cells beyond the header's columns are not shown.
      const std::string cell = c < cells.size() ? cells[c] : "";
      l += fitWidth(cell, widths[c], c + 1 < cols);
      if (c + 1 < cols) {
        l += "  ";
      }
    }
    // Empty last cells would otherwise leave the padding and gaps before them at the end of the
    // line.
    while (!l.empty() && l.back() == ' ') {
      l.pop_back();
    }
    out += l + "\n";
  };
  line(header);
  for (const auto &row : rows) {
    line(row);
  }
  return out;
}

// Zero and negative durations count as unknown. Minutes do not roll over into hours: 3725 gives
// "62:05".
std::string clockText(long long seconds) {
  if (seconds <= 0) {
    return "-";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", seconds / 60, seconds % 60);
  return buf;
}

// Units are steps of 1024, chosen before rounding, so 1048575 bytes print as "1024 KB". A negative
// size prints as "0 B".
std::string sizeText(long long bytes) {
  char buf[32];
  if (bytes >= 1024LL * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  } else if (bytes >= 1024LL * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024));
  } else if (bytes >= 1024) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lld B", std::max(bytes, 0LL));
  }
  return buf;
}

std::vector<int> parseRowList(std::string_view list, int count) {
  std::vector<int> rows;
  auto number = [count](std::string_view s) -> int {
    s = util::trimSpace(s);
    // At most six digits, so std::stoi cannot overflow or throw; -1 stands for anything that is
    // not a row number.
    if (s.empty() || s.size() > 6 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return -1;
    }
    const int n = std::stoi(std::string(s));
    return n >= 1 && n <= count ? n : -1;
  };
  std::size_t start = 0;
  // Reaching list.size() is intended: an empty list or a trailing comma yields one empty part,
  // which number() refuses, so "1," is malformed.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      comma = list.size();
    }
    const std::string_view part = util::trimSpace(list.substr(start, comma - start));
    // Split at the first dash; in "1-2-3" the right side "2-3" is no number, so the whole list is
    // refused.
    if (const auto dash = part.find('-'); dash != std::string_view::npos) {
      const int a = number(part.substr(0, dash));
      const int b = number(part.substr(dash + 1));
      if (a < 0 || b < 0 || b < a) {
        return {};
      }
      for (int i = a; i <= b; ++i) {
        rows.push_back(i);
      }
    } else {
      const int n = number(part);
      if (n < 0) {
        return {};
      }
      rows.push_back(n);
    }
    start = comma + 1;
  }
  // Each row once, in the order first named.
  std::vector<int> unique;
  // "3,1-3" gives 3, 1, 2.
  for (int r : rows) {
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) {
      unique.push_back(r);
    }
  }
  return unique;
}

} // namespace cli
