#include <gtest/gtest.h>

#include "downloader/engine.h"

TEST(FormatSpeed, Table) {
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
