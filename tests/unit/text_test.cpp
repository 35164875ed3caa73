/*
 * Pins down the text helpers on UTF-8 input, malformed bytes included: trimming, lower case and
 * decoding of single characters.
 */
#include <gtest/gtest.h>

#include "util/text.h"

TEST(Text, TrimSpaceRemovesUnicodeBlanksOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\nx\n", "x"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0nbsp\u2003", "nbsp"},
      {"", ""},
      {"   ", ""},
      {"\xff ", "\xff"}, // invalid byte stays, blank goes
      {"中文", "中文"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::trimSpace(c.in), c.want) << c.in;
  }
}

TEST(Text, ToLowerIsUnicodeAware) {
  EXPECT_EQ(util::toLower("MP3 "), "mp3 ");
  EXPECT_EQ(util::toLower("ÄÖÜ Song.FLAC"), "äöü song.flac");
  // A stray byte becomes EF BF BD, the UTF-8 form of U+FFFD, whereas trimSpace keeps it.
  EXPECT_EQ(util::toLower("\xff"), "\xef\xbf\xbd");
  EXPECT_EQ(util::toLower("周杰伦"), "周杰伦");
}

TEST(Text, DecodeRuneRejectsOverlongAndSurrogates) {
  // C0 AF is an overlong slash; ED A0 80 below would be the surrogate U+D800.
  EXPECT_EQ(util::decodeRune("\xc0\xaf", 0).rune, 0xFFFDu);
  EXPECT_EQ(util::decodeRune("\xed\xa0\x80", 0).rune, 0xFFFDu);
  // A cut-off sequence has length 1, so a caller steps over one byte and tries again.
  EXPECT_EQ(util::decodeRune("\xe4\xb8", 0).length, 1u);
  EXPECT_EQ(util::decodeRune("\xf0\x9f\x8e\xb5", 0).rune, 0x1F3B5u);
}
