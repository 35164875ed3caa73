// The old-tag skipper and the whole MP3 rewrite on arbitrary file contents: never crashes,
// and the result is always the new tag followed by the original bytes from the skip point.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "downloader/id3v23.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  const std::uint64_t skip = downloader::id3v2SkipLength(in);
  char path[] = "/tmp/yorvi-fuzz-XXXXXX.mp3";
  const int fd = mkstemps(path, 4);
  if (fd < 0) {
    return 0;
  }
  (void)!write(fd, in.data(), in.size());
  close(fd);
  const std::string tag = "ID3\x03" + std::string(6, '\0');
  if (downloader::writeMP3WithTag(path, tag)) {
    FILE *f = fopen(path, "rb");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
    }
    fclose(f);
    const std::string want = tag + (skip < in.size() ? in.substr(skip) : std::string());
    if (out != want) {
      __builtin_trap();
    }
  }
  unlink(path);
  return 0;
}
