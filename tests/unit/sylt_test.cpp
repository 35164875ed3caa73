/*
 * Checks how timed lyrics become entries of text and milliseconds, and how those entries are laid
 * out as the bytes of a SYLT body. The first test flattens the parsed entries into one string per
 * row; the second compares raw bytes, embedded zeros included.
 */
#include <gtest/gtest.h>

#include "downloader/sylt.h"

using downloader::parseLRCTexts;

namespace {

std::string entries(std::string_view text) {
  std::string out;
  for (const auto &e : parseLRCTexts(text)) {
    out += (out.empty() ? "" : "|") + e.Text + "@" + std::to_string(e.Time);
  }
  return out;
}

} // namespace

TEST(ParseLRC, Table) {
  // The fraction is read as a decimal, so .3, .30 and .300 all mean 300 ms, and 01:02.3 gives
  // 60000 + 2000 + 300 = 62300. Tags in angle brackets are removed without changing the line's
  // time.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[01:02.3]a", "a@62300"},
      {"[01:02.30]a", "a@62300"},
      {"[01:02.300]a", "a@62300"},
      {"[01:02]a", "a@62000"},
      {"[01:02:45]a", "a@62450"},
      {"[00:10.00][01:20.50]chorus", "chorus@10000|chorus@80500"},
      {"[00:12.00]<00:12.00>Hel<00:12.40>lo", "Hello@12000"},
      {"abc[00:01.00]def", "abcdef@1000"},
      {"[00:12.3456]x", ""},
      {"[00:05.00]", ""},
      {"[00:05.00]   \t", ""},
      {"[00:09.00]b\n[00:03.00]a", "b@9000|a@3000"}, // not sorted
      {"no tags at all", ""},
      {"[ar:歌手]\n[ti:标题]\n[offset:500]\n[00:01.00]歌词", "歌词@1000"},
      {"[999:99.999]max", "max@60039999"},
      {"[1000:00.00]x", ""},
      {"[0:5]x", "x@5000"},
      {"[00:01.00]a\r\n[00:02.00]b\r\n", "a@1000|b@2000"},
      {"[00:01.00]a\r[00:02.00]b", "a\rb@1000|a\rb@2000"}, // a lone CR breaks no line
      {"[00:01.00] spaced text ", "spaced text@1000"},
      {"[00:01.00]x[00:02]", "x@1000|x@2000"},
      {"[00:01.]x", ""},
      {"[00:01.5]<1:2>y<1:2.345>z", "yz@1500"},
      {"[００:01.00]fullwidth", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(entries(c.text), c.want) << testing::PrintToString(c.text);
  }
}

TEST(ParseLRC, SyltBodyWorkedExampleAndSeveralLines) {
  auto one = downloader::buildSyltBody("[00:01.50]Hi");
  ASSERT_TRUE(one);
  // The length is passed because the bytes contain zeros. The literal is split after \x01 because
  // the "c" of "chi" would otherwise be read as another hex digit. The last four bytes are the
  // time, high byte first: 0x05DC is 1500 ms.
  EXPECT_EQ(*one, std::string("\x01"
                              "chi\x02\x01\xFF\xFE\x00\x00\xFF\xFE"
                              "H\x00i\x00\x00\x00\x00\x00\x05\xDC",
                              22));
  auto two = downloader::buildSyltBody("[00:02.00]b\n[00:01.00]a");
  ASSERT_TRUE(two);
  // Skips the ten header bytes. Entries keep the order of the lines, 2000 ms (0x07D0) before 1000
  // ms (0x03E8).
  EXPECT_EQ(two->substr(10), std::string("\xFF\xFE"
                                         "b\x00\x00\x00\x00\x00\x07\xD0"
                                         "\xFF\xFE"
                                         "a\x00\x00\x00\x00\x00\x03\xE8",
                                         20));
  EXPECT_FALSE(downloader::buildSyltBody("plain text"));
}
