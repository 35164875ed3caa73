/*
 * Turns what a user or an order asks for into values the downloader can work with: a job count in
 * range, a list of qualities to try, and a file name. The functions keep no state. A file name
 * passes through fixed stages: a base name is chosen, the extension added, forbidden characters
 * replaced, and the length cut last so that the limit covers everything added before.
 */
#include "downloader/rules.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "os/files.h"
#include "util/text.h"

namespace downloader {

bool jobLimitAccepted(std::int64_t jobs) {
  return jobs >= kMinJobs && jobs <= kMaxJobs;
}

int clampJobs(std::int64_t jobs) {
  // Clamped in 64 bits before the cast, so a huge request gives 5 instead of whatever its low 32
  // bits hold; 0 and negative numbers give 1.
  return static_cast<int>(std::clamp<std::int64_t>(jobs, kMinJobs, kMaxJobs));
}

bool knownQuality(std::string_view quality) {
  return std::ranges::find(kQualities, quality) != kQualities.end();
}

std::vector<std::string> qualityLadder(std::string_view wished,
                                       const std::vector<std::string> &offered) {
  std::vector<std::string> ladder;
  const auto at = std::ranges::find(kQualities, wished);
  if (at == kQualities.end()) {
    return ladder;
  }
  // A reverse iterator refers to the element before its base, so starting from at + 1 makes the
  // wished quality itself come first. "320k" with nothing offered gives 320k, 128k; with 128k and
  // flac offered it gives only 128k, because the walk never goes upwards.
  for (auto q = std::make_reverse_iterator(at + 1); q != kQualities.rend(); ++q) {
    if (offered.empty() || std::ranges::find(offered, *q) != offered.end()) {
      ladder.emplace_back(*q);
    }
  }
  return ladder;
}

std::string applyNamePattern(std::string pattern, std::string_view singer, std::string_view name,
                             std::string_view album) {
  // The order of the keys matters, as each search sees the values already put in. For "{singer} -
  // {name}" with the singer "{name}" and the name "X", the result is "X - {name}".
  for (const auto &[key, value] :
       {std::pair<std::string_view, std::string_view>{"{singer}", singer},
        {"{name}", name},
        {"{album}", album}}) {
    if (const auto at = pattern.find(key); at != std::string::npos) {
      pattern.replace(at, key.size(), value);
    }
  }
  return pattern;
}

std::string orderFileName(std::string_view singer, std::string_view title) {
  const std::string_view s = util::trimSpace(singer);
  const std::string_view t = util::trimSpace(title);
  if (!s.empty() && !t.empty()) {
    return std::string(s) + " - " + std::string(t);
  }
  return std::string(s.empty() ? t : s);
}

std::string baseFileName(std::string_view fileName, std::string_view singer,
                         std::string_view title) {
  const std::string_view trimmed = util::trimSpace(fileName);
  return trimmed.empty() ? orderFileName(singer, title) : std::string(trimmed);
}

bool usableFileName(std::string_view name) {
  // Walks whole UTF-8 characters so that blanks outside ASCII are recognised too. " .. " is
  // refused, ".a" accepted, and an empty name fails because the loop never runs.
  for (std::size_t i = 0; i < name.size();) {
    auto d = util::decodeRune(name, i);
    if (d.rune != '.' && !util::isSpaceRune(d.rune)) {
      return true;
    }
    i += d.length;
  }
  return false;
}

std::string sanitizeFileName(std::string_view name) {
  std::string out(name);
  // Working byte by byte leaves UTF-8 text intact, since all bytes of a multi-byte character are
  // 0x80 or above and match none of these cases.
  for (char &c : out) {
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      c = '_';
      break;
    default:
      // A NUL would cut the name short at the system call (dropping the forced extension);
      // other control characters have no business in a file name either.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        c = '_';
      }
      break;
    }
  }
  return std::string(util::trimSpace(out));
}

std::string fitFileName(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) {
    return std::string(name);
  }
  // ".mp3", ".flac" and the like; a "." far from the end is part of the name.
  constexpr std::size_t kLongestExtension = 16;
  std::string_view ext;
  // The conditions keep a leading dot from counting as an extension and leave at least one byte
  // for the stem. With a limit of 10, "abcdefghij.mp3" keeps ".mp3" and 6 bytes of stem:
  // "abcdef.mp3".
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                        name.size() - dot <= kLongestExtension &&
                                        name.size() - dot < maxBytes) {
    ext = name.substr(dot);
  }
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::size_t cut = maxBytes - ext.size(); // < stem.size()
  // stem[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character, so it moves back to that character's lead byte.
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
    --cut; // never split a character
  }
  stem = stem.substr(0, cut);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) {
    stem.remove_suffix(1);
  }
  return std::string(stem) + std::string(ext);
}

std::string finalFileName(std::string_view fileName, std::string_view format,
                          std::size_t nameLimit) {
  std::string name(fileName);
  const std::string ext = "." + std::string(format);
  // Only the name is lower-cased for the comparison, so `format` is expected in lower case:
  // "Song.FLAC" with "flac" stays as it is, while "Song.mp3" becomes "Song.mp3.flac".
  if (!util::toLower(name).ends_with(ext)) {
    name += ext;
  }
  // A name the filesystem cannot hold is shortened rather than failing the download.
  return os::allowedFileName(fitFileName(sanitizeFileName(name), nameLimit));
}

std::string finalFileName(std::string fileName, std::string_view singer, std::string_view title,
                          std::string_view format, std::size_t nameLimit) {
  if (util::trimSpace(fileName).empty()) {
    fileName = orderFileName(singer, title);
    if (fileName.empty()) {
      fileName = "未命名";
    }
  }
  return finalFileName(std::string_view(fileName), format, nameLimit);
}

} // namespace downloader
