/*
 * Finds a song's lyric by asking the platforms in registry order, first by key, then by search
 * word, until one returns text.
 */
#include "downloader/lyrics.h"

#include "platforms/lyric_text.h"
#include "platforms/registry.h"

namespace downloader {

const net::HttpClient &metadataClient() {
  // Built on the first call and then shared; C++ guarantees that concurrent first calls construct
  // it once.
  static const net::HttpClient client(
      net::platformClientConfig("metadata", std::chrono::milliseconds(10000)));
  return client;
}

MetadataEnv defaultMetadataEnv() {
  return MetadataEnv{net::hosts(), metadataClient()};
}

std::string FetchLyric(const MetadataEnv &env, const SongRef &song) {
  for (const platforms::Platform *p : platforms::all()) {
    if (p->lyricKeyFits(song.source, song.songmid)) {
      if (std::string lyric = p->lyricByKey(env, song.songmid); !lyric.empty()) {
        return lyric;
      }
    }
  }
  // Reached only when no key look-up gave text.
  const std::string word = platforms::searchWordFor(song.title, song.singer);
  if (word.empty()) {
    return "";
  }
  for (const platforms::Platform *p : platforms::all()) {
    if (p->searchesByWord()) {
      if (std::string lyric = p->lyricByWord(env, word); !lyric.empty()) {
        return lyric;
      }
    }
  }
  return "";
}

} // namespace downloader
