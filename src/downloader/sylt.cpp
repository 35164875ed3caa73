/*
 * Turns LRC lyric text into the body of an ID3 SYLT frame in two steps. parseLRCTexts splits the
 * text into lines, finds the time tags of each and emits one entry per tag; buildSyltBody then
 * writes those entries as UTF-16 text followed by a time. The tag helpers work with offsets into
 * the string they were given, so a tag list is valid only for that string.
 */
#include "downloader/sylt.h"

#include "downloader/id3_text.h"
#include "util/text.h"

namespace downloader {
namespace {

struct Tag {
  std::size_t begin = 0;
  std::size_t end = 0; // one past the closing bracket
  std::uint32_t ms = 0;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Counts the ASCII digits at `pos` (at most 4 are looked at: more never matches).
std::size_t digitRun(std::string_view s, std::size_t pos) {
  // A result of 4 stands for "four or more", which the callers reject as too long.
  std::size_t n = 0;
  while (pos + n < s.size() && n < 4 && isDigit(s[pos + n])) {
    ++n;
  }
  return n;
}

// Expects `len` digits at `pos`, as counted by digitRun. The callers pass at most 3, so the value
// cannot overflow.
std::uint32_t number(std::string_view s, std::size_t pos, std::size_t len) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < len; ++i) {
    v = v * 10 + static_cast<std::uint32_t>(s[pos + i] - '0');
  }
  return v;
}

// Matches open d{1,3} ":" d{1,2} ( [.:] d{1,3} )? close at `pos`. Each digit group is
// followed by a non-digit, so a match takes whole digit runs.
std::optional<Tag> matchTag(std::string_view s, std::size_t pos, char open, char close) {
  if (s[pos] != open) {
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  const std::size_t mLen = digitRun(s, i);
  if (mLen < 1 || mLen > 3 || i + mLen >= s.size() || s[i + mLen] != ':') {
    return std::nullopt;
  }
  const std::uint32_t m = number(s, i, mLen);
  i += mLen + 1;
  const std::size_t sLen = digitRun(s, i);
  // The bound on i + sLen is what allows s[i] to be read below without another check; a tag cut
  // off at the end of the line fails here.
  if (sLen < 1 || sLen > 2 || i + sLen >= s.size()) {
    return std::nullopt;
  }
  const std::uint32_t sec = number(s, i, sLen);
  i += sLen;
  std::uint32_t frac = 0;
  if (s[i] == '.' || s[i] == ':') {
    const std::size_t fLen = digitRun(s, i + 1);
    if (fLen >= 1 && fLen <= 3 && i + 1 + fLen < s.size() && s[i + 1 + fLen] == close) {
      frac = number(s, i + 1, fLen);
      // The fraction is scaled by its number of digits: ".5" is 500 ms, ".45" is 450 and ".045" is
      // 45. "[01:23.45]" thus gives 60000 + 23000 + 450 = 83450. Seconds above 59 are accepted and
      // simply added.
      frac *= fLen == 1 ? 100 : fLen == 2 ? 10 : 1;
      return Tag{pos, i + 1 + fLen + 1, m * 60000 + sec * 1000 + frac};
    }
    return std::nullopt;
  }
  if (s[i] != close) {
    return std::nullopt;
  }
  return Tag{pos, i + 1, m * 60000 + sec * 1000};
}

// Every non-overlapping match, left to right.
std::vector<Tag> findTags(std::string_view s, char open, char close) {
  std::vector<Tag> out;
  for (std::size_t i = 0; i < s.size();) {
    if (auto t = matchTag(s, i, open, close)) {
      out.push_back(*t);
      i = t->end;
    } else {
      ++i;
    }
  }
  return out;
}

// Needs the tags sorted and without overlap, as findTags returns them, because it copies the gaps
// between one tag's end and the next one's begin.
std::string removeTags(std::string_view s, const std::vector<Tag> &tags) {
  std::string out;
  std::size_t at = 0;
  for (const auto &t : tags) {
    out.append(s.substr(at, t.begin - at));
    at = t.end;
  }
  out.append(s.substr(at));
  return out;
}

} // namespace

std::vector<syltText> parseLRCTexts(std::string_view text) {
  std::vector<syltText> out;
  std::size_t start = 0;
  // Includes start == size, reached after a final line feed; the empty line seen then has no tags
  // and adds nothing.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A CR LF pair is one line break; a lone CR stays and is trimmed away at a line's end.
    if (lf != std::string_view::npos && lf > start && text[lf - 1] == '\r') {
      line.remove_suffix(1);
    }
    const auto tags = findTags(line, '[', ']');
    if (!tags.empty()) {
      const std::string noTime = removeTags(line, tags);
      // The word tags are searched for in noTime, not in the line, since removing the time tags
      // has shifted the offsets.
      const std::string noWords = removeTags(noTime, findTags(noTime, '<', '>'));
      const std::string_view body = util::trimSpace(noWords);
      if (!body.empty()) {
        // A repeated line carries several tags: "[00:10.00][00:50.00]La" gives "La" at 10000 and
        // again at 50000.
        for (const auto &t : tags) {
          out.push_back({std::string(body), t.ms});
        }
      }
    }
    if (lf == std::string_view::npos) {
      break;
    }
    start = lf + 1;
  }
  return out;
}

std::optional<std::string> buildSyltBody(std::string_view text) {
  return buildSyltBody(parseLRCTexts(text));
}

std::optional<std::string> buildSyltBody(const std::vector<syltText> &lines) {
  if (lines.empty()) {
    return std::nullopt;
  }
  std::string body;
  body.reserve(256);
  // The length is given because the literal contains NUL bytes, at which a plain append would
  // stop. It is split before "chi" because "c" is a hex digit and would be taken into the \x01
  // escape.
  body.append("\x01"
              "chi"
              "\x02\x01\xFF\xFE\x00\x00",
              10);
  for (const auto &l : lines) {
    appendUTF16String(body, l.Text);
    // The time goes out highest byte first: 10000 ms is written as 00 00 27 10.
    body.push_back(static_cast<char>(l.Time >> 24));
    body.push_back(static_cast<char>(l.Time >> 16));
    body.push_back(static_cast<char>(l.Time >> 8));
    body.push_back(static_cast<char>(l.Time));
  }
  return body;
}

} // namespace downloader
