#pragma once

#include <string>
#include <vector>

#include "downloader/sylt.h"

namespace downloader {

// What one file's tags are to hold. The writers put in what is here and decide nothing
// beyond their own format's rules; whoever builds it decides what goes in.
struct TagData {
  std::string title;
  std::string artist;
  std::string album;
  // Unsynchronised lyrics (LRC text with its time tags as it came), "" for none.
  std::string lyrics;
  // Timed lyric lines in the text's order; empty for none.
  std::vector<syltText> syncedLyrics;
  // Picture bytes, "" for none, and their MIME type, "" when unknown.
  std::string cover;
  std::string coverMime;
};

} // namespace downloader
