/*
 * Checks the ID3v2.3 tag writer from single strings up to whole files on disk. Most byte-level
 * tests turn a DownloadRequest into a tag through tagFor and compare it with bytes written out by
 * hand, or reduce it to its frame ids. The file tests put such a tag in front of audio in a
 * temporary folder and read the result back. Renaming and waiting are passed in as functions
 * there, so a busy file can be played out without real delays. Success and failure alike must
 * leave no temporary file behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "downloader/id3_text.h"
#include "downloader/id3v23.h"
#include "downloader/tagging.h"
#include "os/files.h"
#include "support/temp_dir.h"

using downloader::DownloadRequest;

namespace {

// Takes ints so that values above 0x7F can stand in a braced list without a narrowing error; each
// is cast to char here.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) {
    s.push_back(static_cast<char>(x));
  }
  return s;
}

std::string utf16(std::string_view text) {
  std::string s;
  downloader::appendUTF16String(s, text);
  return s;
}

// Frame ids in order.
std::string frameIds(const std::string &tag) {
  std::string ids;
  // The first frame starts after the 10-byte tag header.
  std::size_t at = 10;
  while (at + 10 <= tag.size()) {
    // Version 2.3 stores a frame's size as a plain big-endian number, eight bits per byte, unlike
    // the tag header's seven. It leaves out the frame's own 10-byte header, hence the step of 10 +
    // len below.
    const std::uint32_t len = static_cast<unsigned char>(tag[at + 4]) << 24 |
                              static_cast<unsigned char>(tag[at + 5]) << 16 |
                              static_cast<unsigned char>(tag[at + 6]) << 8 |
                              static_cast<unsigned char>(tag[at + 7]);
    if (!ids.empty()) {
      ids += ',';
    }
    ids.append(tag, at, 4);
    at += 10 + len;
  }
  return ids;
}

// The tag of the order's file with the cover found.
std::string tagFor(const DownloadRequest &o, std::string cover) {
  return downloader::buildID3v23Tag(downloader::orderTagData(o, o.Lyric, std::move(cover)));
}

std::vector<std::string> tempFilesIn(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    // Both name patterns count as leftovers of a write; a new temporary name must be added here,
    // or the checks for an empty list prove nothing.
    if (name.ends_with(".yorvi-tmp") ||
        (name.starts_with(".yorvi-tag-") && name.ends_with(".tmp"))) {
      out.push_back(name);
    }
  }
  return out;
}

} // namespace

TEST(ID3v23, WorkedExampleAndEmptyTag) {
  DownloadRequest o;
  o.Title = "Hi";
  // The tag size 0x13 is 19: a 10-byte frame header and 9 bytes of body. The body is the encoding
  // byte, the two-byte order mark FF FE, two characters of two bytes each and a two-byte
  // terminator.
  EXPECT_EQ(tagFor(o, ""), bytes({0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13,
                                  0x54, 0x49, 0x54, 0x32, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00,
                                  0x01, 0xFF, 0xFE, 0x48, 0x00, 0x69, 0x00, 0x00, 0x00}));
  // A blank title makes no frame, which leaves a bare header of size 0.
  o.Title = "  ";
  EXPECT_EQ(tagFor(o, ""), bytes({0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0}));
}

TEST(ID3v23, UTF16Strings) {
  EXPECT_EQ(utf16(""), bytes({0xFF, 0xFE, 0, 0}));
  EXPECT_EQ(utf16("晴"), bytes({0xFF, 0xFE, 0x74, 0x66, 0, 0}));
  // Beyond U+FFFF a surrogate pair is needed: 0x1F3B5 - 0x10000 = 0xF3B5 splits into D83C and
  // DFB5, each stored low byte first.
  EXPECT_EQ(utf16("\xF0\x9F\x8E\xB5"),
            bytes({0xFF, 0xFE, 0x3C, 0xD8, 0xB5, 0xDF, 0, 0})); // U+1F3B5
  // A byte that is not UTF-8 becomes U+FFFD instead of ending the string.
  EXPECT_EQ(utf16("a\xFF"), bytes({0xFF, 0xFE, 'a', 0, 0xFD, 0xFF, 0, 0}));
}

TEST(ID3v23, FramePresence) {
  const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0}) + std::string(20, 'j');
  struct Case {
    std::string title, singer, album, lyric;
    bool embedLyrics;
    std::string cover, want;
  } cases[] = {
      {"T", "S", "A", "[00:01.00]x", true, jpeg, "TIT2,TPE1,TALB,USLT,SYLT,APIC"},
      {" ", "S", "\t", "", true, "", "TPE1"},
      {"T", "", "", "plain lyric", true, "", "TIT2,USLT"},
      {"T", "", "", "[00:01.00]x", false, "", "TIT2"},
      {"T", "", "", "   ", true, "", "TIT2"},
      {"", "", "", "", false, "short", "APIC"},
  };
  for (const auto &c : cases) {
    DownloadRequest o;
    o.Title = c.title;
    o.Singer = c.singer;
    o.Album = c.album;
    o.Lyric = c.lyric;
    o.EmbedLyrics = c.embedLyrics;
    EXPECT_EQ(frameIds(tagFor(o, c.cover)), c.want) << c.title << c.lyric;
  }
  DownloadRequest o;
  o.Title = "  T  ";
  // Skipping 20 bytes, the tag header and the frame header, leaves the body, whose text has lost
  // its outer spaces.
  EXPECT_EQ(tagFor(o, "").substr(20), "\x01" + utf16("T"));
}

TEST(ID3v23, BodiesAndMime) {
  // The literal is split after \x01 because the c of "chi" is a hex digit and would join the
  // escape. The empty description comes before the lyric, whose spaces and line break are kept.
  EXPECT_EQ(downloader::usltBody(" a\n"), "\x01"
                                          "chi" +
                                              bytes({0xFF, 0xFE, 0, 0}) + utf16(" a\n"));
  // The length is given because the text holds zero bytes: 1 + 10 + 1 + 1 + 1 + 4 = 18.
  // Unrecognised image data is labelled image/jpeg.
  EXPECT_EQ(downloader::apicBody("tiny"), std::string("\0image/jpeg\0\x03\0tiny", 18));
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(8, 'p');
  EXPECT_EQ(downloader::apicBody(png), std::string("\0image/png\0\x03\0", 13) + png);
  // Detection needs 12 bytes, enough to reach the WEBP mark at offset 8; the same JPEG start with
  // 11 bytes gives no type.
  struct Case {
    std::string head, want;
  } cases[] = {
      {bytes({0xFF, 0xD8, 0xFF}) + std::string(9, 0), "image/jpeg"},
      {"\x89PNG" + std::string(8, 0), "image/png"},
      {"GIF89a" + std::string(6, 0), "image/gif"},
      {"RIFF1234WEBP", "image/webp"},
      {"RIFF1234WAVE", ""},
      {"BM" + std::string(10, 0), "image/bmp"},
      {bytes({0xFF, 0xD8, 0xFF}) + std::string(8, 0), ""}, // 11 bytes
      {"<html>......", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(downloader::detectImageMime(c.head), c.want) << testing::PrintToString(c.head);
  }
}

TEST(ID3v23, SkipLength) {
  // The header size has seven bits per byte, so 02 01 means 2 * 128 + 1 = 257. The 10 header bytes
  // are added, and 10 more when flag 0x10 announces a footer. With the top bits masked, FF 80 80
  // 81 gives 0x7F << 21 plus 1, which is 0x0FE00001.
  struct Case {
    std::string head;
    std::uint64_t want;
  } cases[] = {
      {bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 0x02, 0x01}), 10 + 257},
      {bytes({'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 0x05}), 10 + 5 + 10}, // footer flag
      {bytes({'I', 'D', '3', 2, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}), 10 + 268435455},
      {bytes({'I', 'D', '3', 3, 0, 0, 0xFF, 0x80, 0x80, 0x81}),
       10 + 0x0FE00001},                             // top bits ignored
      {bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 0}), 0}, // 9 bytes
      {bytes({0xFF, 0xFB, 0x90, 0, 0, 0, 0, 0, 0, 0}), 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(downloader::id3v2SkipLength(c.head), c.want) << testing::PrintToString(c.head);
  }
}

TEST(ID3v23, WriteReplacesOldTagKeepsTheRest) {
  testsupport::TempDir dir;
  const std::string audio = bytes({0xFF, 0xFB, 0x90, 0x00}) + std::string(5000, 'a');
  const std::string v1 = "TAG" + std::string(125, 'v');
  const std::string oldTag = bytes({'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 3}) + "xyz" +
                             bytes({'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 3});
  const std::string second = bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 0, 2}) + "zz";
  // Only the first leading tag is replaced; a second one and a trailing "TAG" block count as
  // content. In beyond.mp3 the stated size is 127 * 128 + 127 = 16383, past the end of the file,
  // so nothing of the old content remains. Three bytes are too few for a header and are kept.
  struct Case {
    std::string name, content, rest;
  } cases[] = {
      {"plain.mp3", audio + v1, audio + v1},
      {"v24footer.mp3", oldTag + audio, audio},
      {"twotags.mp3", oldTag + second + audio, second + audio},
      {"beyond.mp3", bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 0x7F, 0x7F}) + "short", ""},
      {"tiny.mp3", "ID3", "ID3"},
      {"empty.mp3", "", ""},
  };
  DownloadRequest o;
  o.Title = "New";
  const std::string tag = tagFor(o, "");
  for (const auto &c : cases) {
    const std::string path = dir.file(c.name);
    testsupport::writeFile(path, c.content);
    // An unusual mode shows that the new file takes over the old one's permissions.
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(downloader::writeMP3WithTag(path, tag)) << c.name;
    EXPECT_TRUE(testsupport::readFile(path) == tag + c.rest) << c.name;
    if (testsupport::kFileModes) {
      struct stat st {};
      stat(path.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
    }
  }
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}

TEST(ID3v23, FailuresLeaveTheOriginalAndNoTempFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("song.mp3");
  const std::string original = "ID3\x03" + std::string(6, '\0') + "audio";
  testsupport::writeFile(path, original);

  // Every rename attempt fails: five tries with growing waits, then the last error.
  std::vector<int> waits;
  int tries = 0;
  auto r = downloader::writeMP3WithTag(
      path, "ID3\x03\0\0\0\0\0\0",
      [&tries](const char *, const char *) {
        ++tries;
        errno = EBUSY;
        return -1;
      },
      [&waits](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); });
  ASSERT_FALSE(r);
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(waits, (std::vector<int>{80, 160, 240, 320, 400}));
  EXPECT_NE(r.error().text().find("rename"), std::string::npos);
  EXPECT_TRUE(testsupport::readFile(path) == original);
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());

  // A rename that succeeds on the third try.
  tries = 0;
  auto third = downloader::writeMP3WithTag(
      path, "ID3\x03\0\0\0\0\0\0",
      [&tries](const char *a, const char *b) {
        // The comma expression sets errno and yields -1 for tries 1 and 2; the third does the real
        // replacement.
        return ++tries < 3 ? (errno = EBUSY, -1) : os::replaceFile(a, b);
      },
      [](std::chrono::milliseconds) {});
  EXPECT_TRUE(third);
  EXPECT_EQ(tries, 3);

  // A missing file and a folder in place of a file are errors, nothing is created.
  EXPECT_FALSE(downloader::writeMP3WithTag(dir.file("missing.mp3"), "x"));
  std::filesystem::create_directory(dir.file("folder.mp3"));
  EXPECT_FALSE(downloader::writeMP3WithTag(dir.file("folder.mp3"), "x"));
  EXPECT_TRUE(tempFilesIn(dir.path()).empty());
}
