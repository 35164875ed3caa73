/*
 * Builds small FLAC files in memory, runs them through parseFlac and rewriteFlac (or tagFlacFile
 * on disk) and parses the result again to compare blocks, tags, picture and audio. flacFile() and
 * comment() write the input, png() and jpeg() supply covers, and order() with tags() gives the
 * same tag data to the tests. Block types are compared as digit strings: 0 is stream info, 1
 * padding, 3 seek table, 4 Vorbis comment and 6 picture.
 */
#include <gtest/gtest.h>

#include "downloader/flac_tags.h"
#include "downloader/tagging.h"
#include "support/temp_dir.h"

using downloader::DownloadRequest;
using downloader::FlacBlock;

namespace {

// FLAC's own numbers, such as block lengths and picture fields, are big-endian.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// Lengths and counts inside a Vorbis comment are little-endian, unlike the rest of the file.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::string comment(const std::string &vendor, std::vector<std::string> fields) {
  std::string b = le32(static_cast<std::uint32_t>(vendor.size())) + vendor +
                  le32(static_cast<std::uint32_t>(fields.size()));
  for (const auto &f : fields) {
    b += le32(static_cast<std::uint32_t>(f.size())) + f;
  }
  return b;
}

// FF F8 is the sync code of a frame with fixed block size; parseFlac looks for one where the
// blocks end.
const std::string kAudio = std::string("\xFF\xF8\x69\x08", 4) + std::string(200, 'a');

std::string flacFile(const std::vector<FlacBlock> &blocks, const std::string &audio = kAudio) {
  std::string f = "fLaC";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto len = static_cast<std::uint32_t>(blocks[i].body.size());
    // The top bit marks the last block and the lower seven hold the type, so a final comment block
    // starts with 0x84.
    f.push_back(static_cast<char>((i + 1 == blocks.size() ? 0x80 : 0) | blocks[i].type));
    // The length has 24 bits, so the first of the four bytes is dropped: 34 becomes 00 00 22.
    f += be32(len).substr(1);
    f += blocks[i].body;
  }
  return f + audio;
}

// The smallest headers stb_image accepts for its size probe.
std::string png(std::uint32_t w, std::uint32_t h) {
  // IHDR's 13 bytes are width, height and five more. The explicit lengths keep the zero bytes that
  // a plain literal would end at, and the checksum is simply zero.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x02\x00\x00\x00", 5) + be32(0) + std::string(64, '\0');
}
std::string jpeg(std::uint16_t w, std::uint16_t h) {
  // The frame header states 0x11 = 17 bytes: the length itself (2), precision, height, width, the
  // component count and three components of three bytes. Height comes before width.
  std::string j("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);
  j += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8),
        static_cast<char>(w)};
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return j + std::string(64, '\0');
}

struct Parsed {
  std::vector<FlacBlock> blocks;
  std::string audio;
};
// A file that does not parse is recorded as a failure and gives no blocks, so a later comparison
// of types() fails as well.
Parsed reparse(const std::string &data) {
  auto f = downloader::parseFlac(data);
  EXPECT_TRUE(f) << (f ? "" : f.error().text());
  if (!f) {
    return {};
  }
  return {f->blocks, std::string(f->audio)};
}

std::string types(const std::vector<FlacBlock> &blocks) {
  std::string out;
  for (const auto &b : blocks) {
    out += std::to_string(b.type);
  }
  return out;
}

// The blanks in the title are deliberate: they must reach the TITLE field unchanged. No album is
// set, which gives an empty "ALBUM=".
DownloadRequest order() {
  DownloadRequest o;
  o.Title = " T ";
  o.Singer = "S";
  o.EmbedLyrics = true;
  o.Lyric = "[00:01.00]la\n";
  return o;
}

// The order's tags with the cover found.
downloader::TagData tags(std::string cover) {
  const DownloadRequest o = order();
  return downloader::orderTagData(o, o.Lyric, std::move(cover));
}

} // namespace

TEST(Flac, BlockOrderCommentMergeAndPicture) {
  const FlacBlock info{0, std::string(34, 'i')};
  const std::string data = flacFile({info,
                                     {3, std::string(18, 's')},
                                     {4, comment("ref", {"TITLE=Old"})},
                                     {1, std::string(10, 0)},
                                     {6, "old picture"},
                                     {1, std::string(20, 0)}});
  auto file = downloader::parseFlac(data);
  ASSERT_TRUE(file);
  auto out = downloader::rewriteFlac(*file, tags(png(300, 200)));
  ASSERT_TRUE(out);
  auto p = reparse(*out);
  // The input order was 0, 3, 4, 1, 6, 1: the old comment and picture leave their places, and new
  // ones follow the last padding.
  EXPECT_EQ(types(p.blocks), "031146"); // kept blocks in place, then comment and picture
  EXPECT_EQ(p.audio, kAudio);
  EXPECT_EQ(p.blocks[1].body, std::string(18, 's'));
  auto c = downloader::decodeVorbisComment(p.blocks[4].body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->vendor, "ref");
  // Old fields stay in front and the order's are appended, even where that repeats TITLE. The
  // lyrics are stored under two names.
  EXPECT_EQ(c->fields, (std::vector<std::string>{"TITLE=Old", "TITLE= T ", "ARTIST=S",
                                                 "ALBUM=", "LYRICS=[00:01.00]la\n",
                                                 "UNSYNCEDLYRICS=[00:01.00]la\n"}));
  const std::string pic = p.blocks[5].body;
  // Picture type 3 is the front cover. The offsets follow from the texts: 4 + 4 + 9 for the MIME
  // type ends at 17, 4 + 11 for the description at 32, and four numbers (width, height, depth,
  // colours) at 48, where the data length stands.
  EXPECT_EQ(pic.substr(0, 4), be32(3));
  EXPECT_EQ(pic.substr(4, 13), be32(9) + "image/png");
  EXPECT_EQ(pic.substr(17, 15), be32(11) + "Front Cover");
  EXPECT_EQ(pic.substr(32, 16), be32(300) + be32(200) + be32(32) + be32(0));
  EXPECT_EQ(pic.substr(48, 4), be32(static_cast<std::uint32_t>(png(300, 200).size())));
  // Only the final block carries the last-block flag.
  std::size_t at = 4;
  // The walk starts after "fLaC" and steps over a four-byte header plus the body each time.
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    EXPECT_EQ((static_cast<unsigned char>((*out)[at]) & 0x80) != 0, i + 1 == p.blocks.size());
    at += 4 + p.blocks[i].body.size();
  }
}

TEST(Flac, CommentDecodingRules) {
  const FlacBlock info{0, std::string(34, 'i')};
  // The vendor could be read here, but an impossible count discards the whole comment, vendor
  // included. In the table, a broken comment alone leaves the default vendor, one after a readable
  // comment changes nothing, and of two readable ones the last wins without merging.
  const std::string broken = le32(3) + "ven" + le32(1000); // field count beyond the body
  struct Case {
    std::vector<FlacBlock> blocks;
    std::string vendor, firstField;
  } cases[] = {
      {{info, {4, broken}}, downloader::kVorbisVendor, "TITLE= T "},
      {{info, {4, comment("A", {"X=1"})}, {4, broken}}, "A", "X=1"},
      {{info, {4, comment("A", {"X=1"})}, {4, comment("B", {"Y=2"})}}, "B", "Y=2"},
      {{info, {4, le32(5) + "ab"}}, downloader::kVorbisVendor, "TITLE= T "},
      {{info, {6, "\x01"}}, downloader::kVorbisVendor, "TITLE= T "}, // broken picture dropped
  };
  for (const auto &c : cases) {
    const std::string data = flacFile(c.blocks); // the parsed audio is a view into it
    auto file = downloader::parseFlac(data);
    ASSERT_TRUE(file);
    auto out = downloader::rewriteFlac(*file, tags(""));
    ASSERT_TRUE(out);
    auto p = reparse(*out);
    // However many comments went in, one comes out, and the empty cover adds no picture.
    ASSERT_EQ(types(p.blocks), "04") << c.vendor << " " << c.firstField;
    auto com = downloader::decodeVorbisComment(p.blocks[1].body);
    ASSERT_TRUE(com);
    EXPECT_EQ(com->vendor, c.vendor);
    EXPECT_EQ(com->fields.front(), c.firstField);
  }
}

TEST(Flac, Covers) {
  const FlacBlock info{0, std::string(34, 'i')};
  const std::string data = flacFile({info});
  auto file = downloader::parseFlac(data);
  ASSERT_TRUE(file);
  struct Case {
    std::string cover, types, mime;
    std::uint32_t w, h, depth;
  } cases[] = {
      {png(640, 480), "046", "image/png", 640, 480, 32},
      {jpeg(500, 400), "046", "image/jpeg", 500, 400, 24},
      {"GIF89a" + std::string(100, 'g'), "04", "", 0, 0, 0},
      {"RIFF1234WEBPVP8 " + std::string(100, 'w'), "04", "", 0, 0, 0},
      {"BM" + std::string(100, 'b'), "04", "", 0, 0, 0},
      {"\x89PNG" + std::string(100, 'x'), "04", "", 0, 0, 0}, // PNG signature, no IHDR
      {"", "04", "", 0, 0, 0},
  };
  // The same parsed file serves each case, so rewriteFlac must not change it. An unusable cover
  // only costs the picture; the tags are still written.
  for (const auto &c : cases) {
    auto out = downloader::rewriteFlac(*file, tags(c.cover));
    ASSERT_TRUE(out);
    auto p = reparse(*out);
    EXPECT_EQ(types(p.blocks), c.types) << c.mime;
    if (c.types == "046") {
      const std::string &pic = p.blocks[2].body;
      EXPECT_EQ(pic.substr(8, c.mime.size()), c.mime);
      // The first 8 bytes are the picture type and MIME length; the 15 are the description's
      // length and its 11 characters.
      EXPECT_EQ(pic.substr(8 + c.mime.size() + 15, 12), be32(c.w) + be32(c.h) + be32(c.depth));
    }
  }
}

// "pastend" claims 0x1000 = 4096 bytes where 10 follow, and "nolast" ends without any block
// flagged as last. Tagging must report failure and leave the bytes on disk as they were.
TEST(Flac, UnparsableFilesStayUntouched) {
  testsupport::TempDir dir;
  const FlacBlock info{0, std::string(34, 'i')};
  struct Case {
    std::string name, data;
  } cases[] = {
      {"notflac", "ID3\x03 not a flac file"},
      {"badsync", flacFile({info}, std::string("\xFF\xF0", 2) + std::string(50, 'a'))},
      {"noaudio", flacFile({info}, "")},
      {"pastend", "fLaC" + std::string("\x80\x00\x10\x00", 4) + std::string(10, 'x')},
      {"nolast", "fLaC" + std::string("\x00\x00\x00\x02", 4) + "ab"},
      {"empty", ""},
  };
  for (const auto &c : cases) {
    const std::string path = dir.file(c.name + ".flac");
    testsupport::writeFile(path, c.data);
    EXPECT_FALSE(downloader::tagFlacFile(path, tags(png(1, 1)))) << c.name;
    EXPECT_TRUE(testsupport::readFile(path) == c.data) << c.name;
  }
  const std::string good = dir.file("good.flac");
  testsupport::writeFile(good, flacFile({info, {1, std::string(8, 0)}}));
  ASSERT_TRUE(downloader::tagFlacFile(good, tags("")));
  // The padding block stays ahead of the new comment here too.
  EXPECT_EQ(types(reparse(testsupport::readFile(good)).blocks), "014");
  // The variable-blocksize sync code FF F9 is a frame sync too.
  EXPECT_TRUE(downloader::parseFlac(flacFile({info}, std::string("\xFF\xF9\x00", 3))));
}
