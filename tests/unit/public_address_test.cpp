#include <gtest/gtest.h>

#include "net/public_address.h"
#include "resolve/probe.h"

TEST(PublicAddress, Table) {
  struct Case {
    std::string ip;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},
      {"198.51.100.2", true},
      {"0.0.0.1", true},
      {"240.0.0.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"169.254.1.1", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.10", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"2001:db8::1", true},
      {"2001::1", false},
      {"2002:c000:204::1", false},
      {"2400:cb00::1", true},
      {"2001:4860::8888", true},
      {"3fff::1", true},
      {"4000::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", false},
  };
  for (const auto &c : cases) {
    auto ip = net::parseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(net::isPublicMediaIP(*ip), c.pub) << c.ip;
  }
}

TEST(MediaURL, Table) {
  const std::string longPath = "https://a.example/" + std::string(8192 - 18, 'x');
  ASSERT_EQ(longPath.size(), 8192u);
  struct Case {
    std::string link, error;
  } cases[] = {
      {"https://cdn.example/a.mp3", ""},
      {"HTTP://CDN.example:80/a.mp3", ""},
      {"https://cdn.example:443/a.mp3", ""},
      {"https://cdn.example:8443/a.mp3", "不支持的音频端口"},
      {"http://cdn.example:443/a.mp3", "不支持的音频端口"},
      {"https://user@cdn.example/a.mp3", "无效的音频地址"},
      {"https://@cdn.example/a.mp3", "无效的音频地址"},
      // The URL parser also reads user information after one or three slashes.
      {"http:///user@cdn.example/a.mp3", "无效的音频地址"},
      {"http:/user:pw@cdn.example/a.mp3", "无效的音频地址"},
      {"ftp://cdn.example/a.mp3", "无效的音频地址"},
      {"", "无效的音频地址"},
      {"https://", "无效的音频地址"},
      {"//cdn.example/a.mp3", "无效的音频地址"},
      {longPath, ""},
      {longPath + "y", "无效的音频地址"},
  };
  for (const auto &c : cases) {
    auto r = resolve::mediaURL(c.link);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.link.substr(0, 60);
  }
  EXPECT_EQ(resolve::mediaURL("HTTPS://Cdn.Example/a.mp3")->text.substr(0, 8), "https://");
}

TEST(ContentRange, Table) {
  struct Case {
    std::string value;
    std::int64_t size; // -2: error
  } cases[] = {
      {"bytes 0-511/*", -1},   {"bytes 0-511/512", 512}, {"bytes 0-511/5000000", 5000000},
      {"bytes 0-511/511", -2}, {"bytes 1-511/1000", -2}, {"", -2},
      {"bytes 0-511", -2},     {"bytes 0-x/100", -2},    {"bytes 0-0/1", 1},
      {"Bytes 0-511/600", -2}, {"bytes 0-511/abc", -2},
  };
  for (const auto &c : cases) {
    auto r = resolve::sizeFromContentRange(c.value);
    if (c.size == -2) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().text(), "音频分段响应无效");
    } else {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.size) << c.value;
    }
  }
}
