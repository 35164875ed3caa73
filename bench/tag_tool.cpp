// Tags one file the way the pipeline does, for timing against other tools:
//   bench_tag FILE COVER   (".mp3" gets an ID3v2.3 tag, ".flac" comments and a picture)
#include <cstdio>

#include "downloader/flac_tags.h"
#include "downloader/id3v23.h"
#include "downloader/tagging.h"
#include "util/fs.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_tag FILE COVER\n");
    return 2;
  }
  const std::string path = argv[1];
  auto cover = util::readWholeFile(argv[2]);
  if (!cover) {
    return 1;
  }
  downloader::DownloadRequest o;
  o.Title = "Title";
  o.Singer = "Singer";
  o.Album = "Album";
  o.EmbedLyrics = true;
  o.Lyric = "[00:01.00]line one\n[00:02.00]line two\n";
  const downloader::TagData tags = downloader::orderTagData(o, o.Lyric, std::move(*cover));
  const bool ok =
      downloader::pathExtension(path) == ".flac"
          ? downloader::tagFlacFile(path, tags).has_value()
          : downloader::writeMP3WithTag(path, downloader::buildID3v23Tag(tags)).has_value();
  return ok ? 0 : 1;
}
