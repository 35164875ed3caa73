/*
 * Pins how leading bytes become a format name, with an empty string for what is not accepted. The
 * table hands whole strings to format(); the second test runs ReadPrefix over a chunked() source
 * and drains the returned reader, so the look-ahead bytes must come back ahead of the rest.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio_header/audio_header.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) {
    s.push_back(static_cast<char>(x));
  }
  return s;
}

std::string recognise(const std::string &s) {
  return audio_header::format(
      std::span(reinterpret_cast<const unsigned char *>(s.data()), s.size()));
}

// Hands out the data in pieces of `step` bytes.
audio_header::ByteSource chunked(std::string data, std::size_t step) {
  // The offset is shared so that copies of the lambda advance one position; a plain captured value
  // would also be const here.
  auto pos = std::make_shared<std::size_t>(0);
  return
      [data = std::move(data), step, pos](char *buf, std::size_t n) -> util::Result<std::size_t> {
        const std::size_t k = std::min({n, step, data.size() - *pos});
        std::memcpy(buf, data.data() + *pos, k);
        *pos += k;
        return k;
      };
}

} // namespace

// The frame rows turn on single bits: 0xFB is 111 11 01 1 (sync, version, layer, protection), 0xEB
// has version 01, and 0x9C is 1001 11 00, a valid bitrate with sampling rate 11.
TEST(AudioFormat, Rows) {
  struct Case {
    std::string head, want;
  } cases[] = {
      {"ID3" + bytes({3, 0, 0, 0, 0, 0, 0}), "mp3"},
      {"ID3" + bytes({3, 0, 0, 0, 0, 0}), ""}, // 9 bytes: too short for row 1
      {"ID3" + bytes({5, 0, 0, 0, 0, 0, 0}), ""},
      {"fLaC" + bytes({0, 0, 0, 34}), "flac"},
      {"fLaC" + bytes({0, 0, 0}), ""},
      {bytes({0, 0, 0, 0x20}) + "ftypM4A ", "m4a"},
      {bytes({0xFF, 0xFB, 0x90, 0x00}), "mp3"},
      {bytes({0xFF, 0xF3, 0x90, 0x00}), "mp3"}, // MPEG-2 layer III
      {bytes({0xFF, 0xF1, 0x50, 0x80}), ""},    // ADTS: layer 00
      {bytes({0xFF, 0xEB, 0x90, 0x00}), ""},    // reserved version 01
      {bytes({0xFF, 0xFB, 0xF0, 0x00}), ""},    // bitrate 1111
      {bytes({0xFF, 0xFB, 0x9C, 0x00}), ""},    // sampling rate 11
      {"<!DOCTYPE html>", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(recognise(c.head), c.want) << testing::PrintToString(c.head);
  }
}

TEST(AudioFormat, ReadPrefixKeepsEveryByteAndJudgesShortStreams) {
  const std::string body = bytes({0xFF, 0xFB, 0x90, 0x00}) + std::string(3000, 'x');
  auto p = audio_header::ReadPrefix(chunked(body, 5)); // the look-ahead spans several reads
  ASSERT_TRUE(p.read);
  EXPECT_EQ(p.format, "mp3");
  std::string out;
  char buf[1000];
  while (true) {
    auto n = p.reader->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) {
      break;
    }
    out.append(buf, *n);
  }
  EXPECT_EQ(out, body);

  // A stream that ends early is no read error: read stays true and only the format is empty.
  auto shortOne = audio_header::ReadPrefix(chunked("hello", 100));
  EXPECT_TRUE(shortOne.read);
  EXPECT_EQ(shortOne.format, "");

  // A source that fails at once has an empty format too, so only read tells it from the short
  // stream.
  auto failing = audio_header::ReadPrefix(
      [](char *, std::size_t) -> util::Result<std::size_t> { return util::fail("reset"); });
  EXPECT_FALSE(failing.read);
  EXPECT_EQ(failing.format, "");
}
