/*
 * Finds cover art for a song: first from its own cover address, then from each platform that can
 * search by word, until a picture is large enough. An address goes through the platforms'
 * enlarging step before its download, and the image type is judged from the bytes. A smaller
 * usable picture is kept as a fallback for when nothing better turns up.
 */
#include "downloader/engine.h"
#include "downloader/id3v23.h"
#include "downloader/lyrics.h"
#include "platforms/lyric_text.h"
#include "platforms/registry.h"
#include "util/text.h"

namespace downloader {

namespace {

constexpr std::size_t kMaxPicture = 8 * 1024 * 1024;
constexpr std::size_t kGoodPicture = 8192;
constexpr std::size_t kSmallestPicture = 1024;

} // namespace

std::string upgradeCoverURL(std::string_view address) {
  std::string s(address);
  // The address passes through every platform in turn, each working on the previous one's result.
  for (const platforms::Platform *p : platforms::all()) {
    s = p->enlargeCover(std::move(s));
  }
  return s;
}

std::string downloadImageBytes(const MetadataEnv &env, const std::string &address) {
  net::HttpRequest req;
  req.url = address;
  req.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"},
                 {"Referer", refererForURL(address)}};
  auto resp = env.client.open(req, env.stop);
  if (!resp || (*resp)->status() != 200) {
    return "";
  }
  std::string body;
  char buf[64 * 1024];
  while (body.size() < kMaxPicture) {
    // The last read is shortened to the space left, so the body never exceeds kMaxPicture.
    auto n = (*resp)->read(buf, std::min(sizeof buf, kMaxPicture - body.size()));
    if (!n || *n == 0) {
      break; // a broken body keeps what arrived
    }
    body.append(buf, *n);
  }
  return body;
}

std::string FetchCoverBytes(const MetadataEnv &env, const SongRef &song) {
  const std::string &coverURL = song.coverURL;
  std::string fallback;
  // True when the attempt found a picture good enough to end the search.
  auto attempt = [&](const std::string &address, std::string &found) {
    std::string url(util::trimSpace(address));
    if (url.empty()) {
      return false;
    }
    // A scheme-relative address gets https, since the request needs a full one.
    if (url.starts_with("//")) {
      url.insert(0, "https:");
    }
    std::string bytes = downloadImageBytes(env, upgradeCoverURL(url));
    if (detectImageMime(bytes).empty() || bytes.size() < kSmallestPicture) {
      return false;
    }
    if (bytes.size() >= kGoodPicture) {
      found = std::move(bytes);
      return true;
    }
    // Only the first small picture is kept: after one of 5000 bytes, a later one of 7000 is
    // dropped, while one of 8192 ends the search.
    if (fallback.empty()) {
      fallback = std::move(bytes);
    }
    return false;
  };

  std::string found;
  if (!coverURL.empty()) {
    if (attempt(coverURL, found)) {
      return found;
    }
    if (const std::string upgraded = upgradeCoverURL(coverURL);
        upgraded != coverURL && attempt(upgraded, found)) {
      return found;
    }
  }
  const std::string word = platforms::searchWordFor(song.title, song.singer);
  if (!word.empty()) {
    for (const platforms::Platform *p : platforms::all()) {
      if (!p->searchesByWord()) {
        continue;
      }
      if (const std::string address = p->coverByWord(env, word);
          !address.empty() && attempt(address, found)) {
        return found;
      }
    }
  }
  // Empty when no attempt gave a usable picture.
  return fallback;
}

} // namespace downloader
