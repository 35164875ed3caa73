/*
 * Checks the small text helpers for searching, lyrics and cover addresses, each with a table of
 * inputs and exact results. They are called directly, without network or files. Odd input must
 * give a defined result: an empty optional from decodeBase64, a zero time from kuwoLyricLine, an
 * unchanged address from upgradeCoverURL.
 */
#include <gtest/gtest.h>

#include "downloader/lyrics.h"
#include "platforms/lyric_text.h"

using platforms::decodeBase64;

TEST(SanitizeSearchWord, Table) {
  // Each bracket, wide or ASCII, becomes one space and only the ends are trimmed, so a closing
  // bracket next to an opening one leaves two spaces inside.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"晴天（Live）【官方版】", "晴天 Live  官方版"},
      {"《七里香》", "七里香"},
      {"a(b)[c]", "a b  c"},
      {"  plain  words ", "plain  words"},
      {"【】", ""},
      {"\xff(x)", "\xff x"}, // bytes that are not UTF-8 pass through
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platforms::sanitizeSearchWord(c.in), c.want) << c.in;
  }
  // Both parts are cleaned first and then joined by one space; an empty part brings no space with
  // it.
  EXPECT_EQ(platforms::searchWordFor("晴天（Live）", "【周杰伦】"), "晴天 Live 周杰伦");
  EXPECT_EQ(platforms::searchWordFor("", "周杰伦"), "周杰伦");
  EXPECT_EQ(platforms::searchWordFor("()", " "), "");
}

TEST(DecodeBase64, PaddingRequired) {
  // An empty optional means refused, which differs from the empty string that empty input decodes
  // to. Of the white space, line breaks are skipped but a space is an error.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJD\r\nREVG", "ABCDEF"}, // line breaks are skipped
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"QU=D", std::nullopt},
      {"QUJ-", std::nullopt}, // URL alphabet
      {"QUJ D", std::nullopt},
      {"QR==", "A"}, // non-zero spare bits are accepted
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decodeBase64(c.in), c.want) << c.in;
  }
}

TEST(KuwoLyricLine, HundredthsTruncated) {
  // Hundredths are cut, not rounded: 12.29 has no exact binary form, and times 100 it falls just
  // below 1229, hence .28. Minutes may pass 99, as 6000 seconds show. The whole text must be a
  // usable number, so "12.5s" gives zero time.
  struct Case {
    std::string time, want;
  } cases[] = {
      {"12.29", "[00:12.28]x\n"},     {"0.57", "[00:00.56]x\n"},  {"61.5", "[01:01.50]x\n"},
      {"170.04001", "[02:50.04]x\n"}, {"6000", "[100:00.00]x\n"}, {"abc", "[00:00.00]x\n"},
      {"", "[00:00.00]x\n"},          {"+3.5", "[00:03.50]x\n"},  {"1e2", "[01:40.00]x\n"},
      {"nan", "[00:00.00]x\n"},       {"1e300", "[00:00.00]x\n"}, {"12.5s", "[00:00.00]x\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platforms::kuwoLyricLine(c.time, "x"), c.want) << c.time;
  }
}

TEST(UpgradeCoverURL, TableAndIdempotent) {
  // Only the sizes 120, 240 and 300 on the kuwo hosts become 500; 150 and 1200 stay. Each {size}
  // mark becomes 400.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://imge.kugou.com/stdmusic/{size}/2023/a.jpg",
       "http://imge.kugou.com/stdmusic/400/2023/a.jpg"},
      {"https://img4.kuwo.cn/star/albumcover/120/39/92/1.jpg",
       "https://img4.kuwo.cn/star/albumcover/500/39/92/1.jpg"},
      {"https://img1.kuwo.cn/star/albumcover/240/a.jpg",
       "https://img1.kuwo.cn/star/albumcover/500/a.jpg"},
      {"http://img.kuwo.cn/star/albumcover/300/a.jpg",
       "http://img.kuwo.cn/star/albumcover/500/a.jpg"},
      {"https://img4.kuwo.cn/star/albumcover/150/a.jpg",
       "https://img4.kuwo.cn/star/albumcover/150/a.jpg"},
      {"https://img4.kuwo.cn/star/albumcover/500/a.jpg",
       "https://img4.kuwo.cn/star/albumcover/500/a.jpg"},
      {"https://img4xkuwo.cn/star/albumcover/120/a.jpg", // dots are literal
       "https://img4xkuwo.cn/star/albumcover/120/a.jpg"},
      {"https://img4.kuwo.cn/star/albumcover/1200/a.jpg",
       "https://img4.kuwo.cn/star/albumcover/1200/a.jpg"},
      {"https://p1.music.126.net/a.jpg", "https://p1.music.126.net/a.jpg"},
      {"{size}{size}", "400400"},
  };
  for (const auto &c : cases) {
    const std::string once = downloader::upgradeCoverURL(c.in);
    EXPECT_EQ(once, c.want) << c.in;
    // A second pass must change nothing, so an address that was already upgraded may be passed in
    // again.
    EXPECT_EQ(downloader::upgradeCoverURL(once), once) << c.in;
  }
}
