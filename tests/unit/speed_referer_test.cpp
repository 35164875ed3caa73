/*
 * Tables for three small helpers of the downloader: the text of a speed, the Referer sent for a
 * link and the reading of a Content-Range value. The tests share nothing and need no network.
 */
#include <gtest/gtest.h>

#include "downloader/engine.h"

TEST(FormatSpeed, Table) {
  // The unit is chosen before rounding: 1048575 is still below 1048576, so it prints as 1024.0
  // KB/s and not 1.00 MB/s. Bytes get no decimals, KB one and MB two.
  struct Case {
    double x;
    std::string want;
  } cases[] = {
      {0, "0 B/s"},           {1023.6, "1024 B/s"},   {1024, "1.0 KB/s"},       {1536, "1.5 KB/s"},
      {1048576, "1.00 MB/s"}, {5767168, "5.50 MB/s"}, {1048575, "1024.0 KB/s"}, {-5, "-5 B/s"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(downloader::formatSpeed(c.x), c.want) << c.x;
  }
}

TEST(RefererForURL, Table) {
  // The process's host table has no overrides in the unit tests.
  struct Case {
    // The host is matched without regard to case. Unknown hosts and text that is no URL get the
    // y.qq.com referer.
    std::string url, want;
  } cases[] = {
      {"http://other.kuwo.cn/x.mp3", "https://www.kuwo.cn/"},
      {"http://kuwo-kugou.example/x", "https://www.kuwo.cn/"}, // first rule wins
      {"https://webfs.kugou.com/a.mp3", "https://www.kugou.com/"},
      {"http://m701.music.126.net/a.mp3", "https://music.163.com/"},
      {"https://music.163.com/song/media/outer/url?id=1", "https://music.163.com/"},
      {"https://ws.stream.qqmusic.qq.com/a.m4a", "https://y.qq.com/"},
      {"https://example.org/x", "https://y.qq.com/"},
      {"::not a url::", "https://y.qq.com/"},
      {"HTTP://CDN.KUWO.CN/x", "https://www.kuwo.cn/"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(downloader::refererForURL(c.url), c.want) << c.url;
  }
}

TEST(ParseContentRange, Table) {
  // A total of "*" is reported as -1. Positions are inclusive, so 0-4999/5000 fits and 0-10/10
  // does not. In refused rows the three numbers are never compared.
  struct Case {
    std::string value;
    bool ok;
    std::int64_t first, last, total;
  } cases[] = {
      {"bytes 0-999/5000", true, 0, 999, 5000},
      {" bytes 100-199/*", true, 100, 199, -1},
      {"bytes 0-4999/5000", true, 0, 4999, 5000},
      {"bytes 5-4/10", false, 0, 0, 0},
      {"bytes 0-10/10", false, 0, 0, 0},
      {"bytes */5000", false, 0, 0, 0},
      {"bytes -1-5/10", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 0-1/2 x", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    auto r = downloader::parseContentRange(c.value);
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (r) {
      EXPECT_EQ(r->first, c.first) << c.value;
      EXPECT_EQ(r->last, c.last) << c.value;
      EXPECT_EQ(r->total, c.total) << c.value;
    }
  }
}
