/*
 * Replaces the tags of a FLAC file by rebuilding its metadata blocks, while the audio frames stay
 * as they are. parseFlac cuts the bytes into owned blocks and a view of the audio,
 * buildFlacMetadata turns those blocks and the new tags into a fresh signature and block list, and
 * rewriteFlac adds the audio in memory. tagFlacFile does the same on disk, but loads just the head
 * of the file and copies the audio by its offset. FlacFile::audio points into the buffer given to
 * parseFlac, so that buffer must outlive it.
 */
#include "downloader/flac_tags.h"
#include "os/files.h"

#include <stb_image.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.h"

namespace downloader {
namespace {

// The caller checks that four bytes exist at `at`. The casts through unsigned char keep a byte of
// 0x80 or more from sign-extending over the higher bits.
std::uint32_t readLE32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void appendLE32(std::string &b, std::uint32_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 24));
}

void appendBE32(std::string &b, std::uint32_t v) {
  b.push_back(static_cast<char>(v >> 24));
  b.push_back(static_cast<char>(v >> 16));
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}

constexpr std::size_t kMaxBlockBody = 0xFFFFFF; // 24-bit length field

} // namespace

util::Result<FlacFile> parseFlac(std::string_view data) {
  if (!data.starts_with("fLaC")) {
    return util::fail("not a FLAC file");
  }
  FlacFile f;
  std::size_t at = 4;
  bool last = false;
  while (!last) {
    // `at` never exceeds data.size(), so the subtraction cannot wrap; the check on len below
    // relies on the same rule.
    if (data.size() - at < 4) {
      return util::fail("truncated metadata block header");
    }
    const auto h = static_cast<unsigned char>(data[at]);
    // The top bit marks the last block and the other seven hold the type: 0x84 is a final block of
    // type 4.
    last = (h & 0x80) != 0;
    const std::size_t len =
        static_cast<std::size_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
        static_cast<std::size_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
        static_cast<std::size_t>(static_cast<unsigned char>(data[at + 3]));
    at += 4;
    if (data.size() - at < len) {
      return util::fail("metadata block runs past the end");
    }
    f.blocks.push_back({static_cast<std::uint8_t>(h & 0x7F), std::string(data.substr(at, len))});
    at += len;
  }
  f.audio = data.substr(at);
  // The mask ignores the low two bits of the second byte, so F8 to FB all pass.
  if (f.audio.size() < 2 || static_cast<unsigned char>(f.audio[0]) != 0xFF ||
      (static_cast<unsigned char>(f.audio[1]) & 0xFC) != 0xF8) {
    return util::fail("audio data does not start with a frame sync");
  }
  return f;
}

std::optional<VorbisComment> decodeVorbisComment(std::string_view b) {
  VorbisComment c;
  std::size_t at = 0;
  // Reads a 4-byte length and that many bytes, and moves `at` past them. Any false ends the whole
  // decode, so a half-filled comment is not returned.
  auto take = [&](std::string &out) {
    if (b.size() - at < 4) {
      return false;
    }
    const std::uint32_t len = readLE32(b, at);
    at += 4;
    if (b.size() - at < len) {
      return false;
    }
    out.assign(b.substr(at, len));
    at += len;
    return true;
  };
  if (!take(c.vendor)) {
    return std::nullopt;
  }
  if (b.size() - at < 4) {
    return std::nullopt;
  }
  const std::uint32_t count = readLE32(b, at);
  at += 4;
  // Each field takes at least its 4-byte length: a count beyond that is a lie.
  if (count > (b.size() - at) / 4) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string field;
    if (!take(field)) {
      return std::nullopt;
    }
    c.fields.push_back(std::move(field));
  }
  return c;
}

// Mirrors decodeVorbisComment: vendor, field count, fields, with each length little-endian, unlike
// the big-endian numbers around it in a FLAC file.
std::string encodeVorbisComment(const VorbisComment &c) {
  std::string b;
  appendLE32(b, static_cast<std::uint32_t>(c.vendor.size()));
  b += c.vendor;
  appendLE32(b, static_cast<std::uint32_t>(c.fields.size()));
  for (const auto &f : c.fields) {
    appendLE32(b, static_cast<std::uint32_t>(f.size()));
    b += f;
  }
  return b;
}

std::optional<std::string> flacPictureBody(std::string_view cover) {
  const bool png = cover.size() > 8 && cover.starts_with("\x89PNG");
  const std::string mime = png ? "image/png" : "image/jpeg";
  // Decoding "as that type": the bytes must carry that type's signature.
  if (!png && !cover.starts_with("\xFF\xD8")) {
    return std::nullopt;
  }
  // stb_image takes the length as an int, so a larger cover could not be passed to it.
  if (cover.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::nullopt;
  }
  int w = 0;
  int h = 0;
  int comp = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc *>(cover.data()),
                            static_cast<int>(cover.size()), &w, &h, &comp) == 0 ||
      w <= 0 || h <= 0) {
    return std::nullopt;
  }
  std::string b;
  // Picture type 3 is the front cover. The order from here is fixed by the format: type, MIME
  // type, description, width, height, depth, palette size, data, with a length before each
  // variable part.
  appendBE32(b, 3);
  appendBE32(b, static_cast<std::uint32_t>(mime.size()));
  b += mime;
  appendBE32(b, 11);
  b += "Front Cover";
  appendBE32(b, static_cast<std::uint32_t>(w));
  appendBE32(b, static_cast<std::uint32_t>(h));
  appendBE32(b, png ? 32 : 24);
  appendBE32(b, 0);
  appendBE32(b, static_cast<std::uint32_t>(cover.size()));
  b.append(cover);
  return b;
}

util::Result<std::string> rewriteFlac(const FlacFile &file, const TagData &tags) {
  auto meta = buildFlacMetadata(file, tags);
  if (meta) {
    meta->append(file.audio);
  }
  return meta;
}

util::Result<std::string> buildFlacMetadata(const FlacFile &file, const TagData &tags) {
  std::vector<const FlacBlock *> kept;
  std::optional<VorbisComment> comment;
  // Comment blocks are taken out even when they do not decode, and old pictures go even when the
  // tags bring no usable cover. `kept` points into file.blocks, so nothing is copied here.
  for (const auto &blk : file.blocks) {
    if (blk.type == 4) {
      if (auto c = decodeVorbisComment(blk.body)) {
        comment = std::move(c); // the last decodable comment wins
      }
      continue;
    }
    if (blk.type == 6) {
      continue;
    }
    kept.push_back(&blk);
  }
  if (!comment) {
    comment = VorbisComment{kVorbisVendor, {}};
  }
  comment->fields.push_back("TITLE=" + tags.title);
  comment->fields.push_back("ARTIST=" + tags.artist);
  comment->fields.push_back("ALBUM=" + tags.album);
  if (!tags.lyrics.empty()) {
    comment->fields.push_back("LYRICS=" + tags.lyrics);
    comment->fields.push_back("UNSYNCEDLYRICS=" + tags.lyrics);
  }
  std::vector<FlacBlock> added;
  // The comment goes in first: the size check below finds it through added.front().
  added.push_back({4, encodeVorbisComment(*comment)});
  if (!tags.cover.empty()) {
    // A cover that cannot be measured or does not fit the 24-bit length is left out and tagging
    // goes on, whereas an oversized comment fails the call.
    if (auto pic = flacPictureBody(tags.cover); pic && pic->size() <= kMaxBlockBody) {
      added.push_back({6, std::move(*pic)});
    }
  }
  if (added.front().body.size() > kMaxBlockBody) {
    return util::fail("comment block too large");
  }
  std::string out = "fLaC";
  const std::size_t total = kept.size() + added.size();
  std::size_t index = 0;
  // `index` runs on through both loops, so only the final block gets the last-block bit. With
  // three kept and two added, the fifth is marked, and a picture there starts with 0x86. A body of
  // 70000 bytes gets the length 01 11 70.
  auto emit = [&](const FlacBlock &blk) {
    const bool last = ++index == total;
    const auto len = static_cast<std::uint32_t>(blk.body.size());
    out.push_back(static_cast<char>((last ? 0x80 : 0) | (blk.type & 0x7F)));
    out.push_back(static_cast<char>(len >> 16));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
    out += blk.body;
  };
  // Kept blocks come first in their old order, so a leading STREAMINFO stays in front, where the
  // format requires it.
  for (const auto *blk : kept) {
    emit(*blk);
  }
  for (const auto &blk : added) {
    emit(blk);
  }
  return out;
}

namespace {

// The start of the file up to and including the first bytes of audio: the signature and
// every metadata block, so the audio itself is never read here. Shorter when the file
// ends first; parseFlac then refuses it.
util::Result<std::string> readFlacHead(int fd, std::uint64_t fileSize, const std::string &path) {
  std::string head;
  // Reads up to `want` bytes (the file's end at most), a little beyond what the walk needs
  // next so that small blocks take no read of their own.
  auto reach = [&](std::uint64_t want) -> util::Status {
    want = std::min(fileSize, std::max<std::uint64_t>(want, head.size() + 65536));
    while (head.size() < want) {
      const std::size_t at = head.size();
      // The string grows first so that readAt can fill its tail, then shrinks to the bytes that
      // arrived; a short read goes round again. A read of 0 means the file ended early, which is
      // no error here.
      head.resize(want);
      const std::int64_t n =
          os::readAt(fd, head.data() + at, want - at, static_cast<std::int64_t>(at));
      if (n <= 0) {
        head.resize(at);
        if (n < 0) {
          return util::fail("read " + path + ": " + util::errnoText(errno));
        }
        return {};
      }
      head.resize(at + static_cast<std::size_t>(n));
    }
    return {};
  };
  // The walk starts behind the signature, which parseFlac checks later.
  std::uint64_t at = 4;
  bool last = false;
  while (!last) {
    if (auto r = reach(at + 4); !r) {
      return std::unexpected(r.error());
    }
    if (head.size() < at + 4) {
      return head;
    }
    const auto *h = reinterpret_cast<const unsigned char *>(head.data() + at);
    last = (h[0] & 0x80) != 0;
    // Steps over the 4-byte header and the body: a block at 4 with length 34 puts the next one at
    // 42.
    at += 4 + (std::uint64_t{h[1]} << 16 | std::uint64_t{h[2]} << 8 | h[3]);
  }
  // Two more bytes, because parseFlac tests the frame sync.
  if (auto r = reach(at + 2); !r) {
    return std::unexpected(r.error());
  }
  return head;
}

} // namespace

util::Status tagFlacFile(const std::string &path, const TagData &tags) {
  util::UniqueFd src(os::openRead(path));
  os::FileInfo st;
  if (!src || os::statFile(src.get(), st) != 0 || st.type != os::FileInfo::Regular) {
    return util::fail("open " + path + ": " + util::errnoText(errno));
  }
  auto head = readFlacHead(src.get(), static_cast<std::uint64_t>(st.size), path);
  if (!head) {
    return std::unexpected(head.error());
  }
  // The parsed audio is a view into *head and covers only the part read so far. What counts is
  // where it begins: with 131072 bytes in head and 131030 of them audio, the copy starts at offset
  // 42.
  auto parsed = parseFlac(*head);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto meta = buildFlacMetadata(*parsed, tags);
  if (!meta) {
    return std::unexpected(meta.error());
  }
  // New metadata, then the audio copied by the kernel from where it starts in the file.
  const std::uint64_t audioAt = head->size() - parsed->audio.size();
  const unsigned mode = st.mode;
  auto rep = util::FileReplacement::create(path, mode);
  if (!rep) {
    return std::unexpected(rep.error());
  }
  if (auto r = rep->write(*meta); !r) {
    return r;
  }
  if (auto r = rep->appendFrom(src.get(), audioAt, path); !r) {
    return r;
  }
  if (auto r = rep->chmod(mode); !r) {
    return r;
  }
  // Windows replaces no file that is still open, not even by the process replacing it.
  src.reset();
  return rep->commit();
}

} // namespace downloader
