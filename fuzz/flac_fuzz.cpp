// The FLAC block walk and rewrite on arbitrary bytes: never crashes; whatever parses is
// rewritten into a file that parses again with the same audio and one comment block.
#include <cstdint>
#include <string>

#include "downloader/flac_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  auto file = downloader::parseFlac(in);
  if (!file) {
    return 0;
  }
  // The input doubles as a cover, so the picture path sees arbitrary bytes too.
  const downloader::TagData tags{.title = "t", .lyrics = "[00:01.00]x", .cover = in};
  auto out = downloader::rewriteFlac(*file, tags);
  if (!out) {
    return 0;
  }
  auto again = downloader::parseFlac(*out);
  if (!again || again->audio != file->audio) {
    __builtin_trap();
  }
  int comments = 0;
  for (const auto &b : again->blocks) {
    comments += b.type == 4;
    if (b.type == 4 && !downloader::decodeVorbisComment(b.body)) {
      __builtin_trap();
    }
  }
  if (comments != 1) {
    __builtin_trap();
  }
  return 0;
}
