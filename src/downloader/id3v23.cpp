/*
 * Builds an ID3v2.3 tag in memory and puts it at the front of an MP3 file in place of the tag
 * already there. buildID3v23Tag joins the frames first and writes the header once their total size
 * is known. writeMP3WithTag measures the old tag from the first ten bytes, writes the new tag and
 * the remaining data to a temporary file, and then installs that file, trying up to five times.
 */
#include "downloader/id3v23.h"
#include "os/files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "downloader/id3_text.h"
#include "downloader/sylt.h"
#include "util/fs.h"
#include "util/text.h"

namespace downloader {
namespace {

void appendU32BE(std::string &b, std::uint32_t v) {
  b.push_back(static_cast<char>(v >> 24));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}

// The size counts the body without this ten-byte frame header and is a plain big-endian number,
// unlike the 7-bit groups of the tag header. The two zero bytes are the flags.
void appendFrame(std::string &frames, const char *id, std::string_view body) {
  frames.append(id, 4);
  appendU32BE(frames, static_cast<std::uint32_t>(body.size()));
  frames.push_back('\0');
  frames.push_back('\0');
  frames.append(body);
}

} // namespace

std::string usltBody(std::string_view lyric) {
  // The literal is split because "\x01c" would read the c as another hex digit. The length 8 is
  // given because the text contains zero bytes: encoding, language, then an empty UTF-16
  // description.
  std::string b("\x01"
                "chi"
                "\xFF\xFE\x00\x00",
                8);
  appendUTF16String(b, lyric);
  return b;
}

std::string detectImageMime(std::string_view b) {
  // Twelve bytes reach to the end of the longest signature, WEBP at offsets 8 to 11.
  if (b.size() < 12) {
    return "";
  }
  if (b.starts_with("\xFF\xD8\xFF")) {
    return "image/jpeg";
  }
  if (b.starts_with("\x89PNG")) {
    return "image/png";
  }
  if (b.starts_with("GIF8")) {
    return "image/gif";
  }
  if (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (b.starts_with("BM")) {
    return "image/bmp";
  }
  return "";
}

std::string apicBody(std::string_view image) {
  return apicBody(image, detectImageMime(image));
}

std::string apicBody(std::string_view image, std::string_view mime) {
  if (mime.empty()) {
    mime = "image/jpeg";
  }
  std::string b;
  // The 4 counts the encoding byte, the zero after the MIME type, the picture type and the zero
  // that ends the empty description.
  b.reserve(image.size() + mime.size() + 4);
  b.push_back('\0');
  b += mime;
  b.push_back('\0');
  b.push_back('\x03');
  b.push_back('\0');
  b.append(image);
  return b;
}

std::string buildID3v23Tag(const TagData &tags) {
  std::string frames;
  const std::pair<const char *, const std::string *> texts[] = {
      {"TIT2", &tags.title}, {"TPE1", &tags.artist}, {"TALB", &tags.album}};
  for (const auto &[id, value] : texts) {
    const std::string_view v = util::trimSpace(*value);
    if (!v.empty()) {
      // Encoding byte 1 announces UTF-16 with a byte order mark, which appendUTF16String writes.
      std::string body("\x01");
      appendUTF16String(body, v);
      appendFrame(frames, id, body);
    }
  }
  if (!tags.lyrics.empty()) {
    appendFrame(frames, "USLT", usltBody(tags.lyrics));
  }
  if (auto sylt = buildSyltBody(tags.syncedLyrics)) {
    appendFrame(frames, "SYLT", *sylt);
  }
  if (!tags.cover.empty()) {
    appendFrame(frames, "APIC", apicBody(tags.cover, tags.coverMime));
  }
  // The size leaves out the ten header bytes and is stored in 7-bit groups: 1000 becomes 00 00 07
  // 68.
  const auto size = static_cast<std::uint32_t>(frames.size());
  std::string tag("ID3\x03\x00\x00", 6);
  tag.push_back(static_cast<char>((size >> 21) & 0x7F));
  tag.push_back(static_cast<char>((size >> 14) & 0x7F));
  tag.push_back(static_cast<char>((size >> 7) & 0x7F));
  tag.push_back(static_cast<char>(size & 0x7F));
  tag += frames;
  return tag;
}

std::uint64_t id3v2SkipLength(std::string_view head) {
  if (head.size() < 10 || !head.starts_with("ID3")) {
    return 0;
  }
  std::uint64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    // Reverses the 7-bit groups: 00 00 07 68 gives 7 * 128 + 104 = 1000, so the skip is 1010
    // without a footer.
    size = (size << 7) | (static_cast<unsigned char>(head[i]) & 0x7F);
  }
  std::uint64_t skip = 10 + size;
  if ((static_cast<unsigned char>(head[5]) & 0x10) != 0) {
    skip += 10;
  }
  return skip;
}

std::string mp3TagTempPath(const std::string &path) {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  std::uint64_t h = 1469598103934665603ULL;
  // Only the base name is hashed; the folder is already part of the returned path.
  for (unsigned char c : util::baseName(path)) {
    h = (h ^ c) * 1099511628211ULL;
  }
  return util::joinPath(util::dirName(path), ".yorvi-tag-" + std::to_string(h) + ".tmp");
}

util::Status writeMP3WithTag(const std::string &path, std::string_view tag) {
  return writeMP3WithTag(path, tag, os::replaceFile,
                         [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

util::Status writeMP3WithTag(const std::string &path, std::string_view tag, const RenameFn &rename,
                             const SleepFn &sleep) {
  util::UniqueFd srcFd(os::openRead(path));
  if (!srcFd) {
    return std::unexpected(util::sysError("open " + path, errno));
  }
  const int src = srcFd.get();

  char head[10];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for. A file shorter than ten bytes leaves the loop
  // early, gets a skip of 0 and is kept whole.
  while (got < sizeof head) {
    const std::int64_t n = os::readSome(src, head + got, sizeof head - got);
    if (n < 0) {
      return std::unexpected(util::sysError("read " + path, errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  const std::uint64_t skip = id3v2SkipLength(std::string_view(head, got));
  os::FileInfo st;
  if (os::statFile(src, st) != 0) {
    return std::unexpected(util::sysError("stat " + path, errno));
  }

  // The temporary file is created with mode 0600 and takes the original's mode once its content is
  // complete.
  auto rep = util::FileReplacement::create(path, 0600, mp3TagTempPath(path));
  if (!rep) {
    return std::unexpected(rep.error());
  }
  if (auto r = rep->write(tag); !r) {
    return r;
  }
  // A skip beyond the end leaves the new tag alone.
  if (skip < static_cast<std::uint64_t>(st.size)) {
    if (auto r = rep->appendFrom(src, skip, path); !r) {
      return r;
    }
  }
  if (auto r = rep->chmod(st.mode); !r) {
    return std::unexpected(util::Error::wrap("设置文件权限失败", r.error()));
  }
  if (auto r = rep->finish(); !r) {
    return r;
  }
  // Windows replaces no file that is still open, not even by the process replacing it.
  srcFd.reset();
  util::Error last;
  // Only the install step is repeated, as the content is already finished. The wait grows with
  // each failure, 80 ms after the first and 160 ms after the second, and the latest error is the
  // one returned.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto r = rep->install(rename);
    if (r) {
      return {};
    }
    last = r.error();
    // Another program may hold the file open for a moment.
    sleep(std::chrono::milliseconds(80 * attempt));
  }
  return std::unexpected(last);
}

} // namespace downloader
