/*
 * Pins down which addresses and links media may be fetched from, and how a response header gives
 * the size of that media. The three tests are independent and share no state: each walks its own
 * table and compares the answer of one function with the row. Addresses are parsed before they are
 * judged, while links and header values go to their function as raw text. Failures are compared by
 * their exact Chinese message, so rewording one breaks these rows.
 */
#include <gtest/gtest.h>

#include "net/public_address.h"
#include "resolve/probe.h"

TEST(PublicAddress, Table) {
  struct Case {
    std::string ip;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},
      {"198.51.100.2", true}, // documentation ranges: the tests' public servers
      {"192.0.2.1", true},
      {"203.0.113.255", true},
      {"2001:db8::1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.32.0.1", true},
      {"192.0.1.255", true},
      {"192.0.0.9", true}, // anycast inside 192.0.0.0/24, globally reachable
      {"192.0.0.10", true},
      {"192.88.99.1", true},
      {"198.17.255.255", true},
      {"198.20.0.0", true},
      {"223.255.255.255", true},
      {"0.0.0.0", false}, // this network, 0/8
      {"0.0.0.1", false},
      {"0.255.255.255", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false}, // shared address space
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.1", false}, // protocol assignments
      {"192.0.0.170", false},
      {"192.168.1.10", false},
      {"198.18.0.1", false}, // benchmarking, 198.18/15
      {"198.19.255.255", false},
      {"224.0.0.1", false}, // multicast
      {"239.255.255.255", false},
      {"240.0.0.1", false}, // reserved, 240/4
      {"254.1.2.3", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:0.0.0.1", false},
      {"::ffff:198.18.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:198.51.100.2", true},
      {"::127.0.0.1", false},      // IPv4-compatible, deprecated
      {"64:ff9b::808:808", false}, // translation prefixes
      {"64:ff9b:1::1", false},
      {"100::1", false}, // discard-only
      {"ff02::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"2001::1", false},     // Teredo
      {"2001:2::1", false},   // benchmarking
      {"2001:10::1", false},  // ORCHID, deprecated
      {"2001:1ff::1", false}, // protocol assignments, 2001::/23
      {"2001:1::1", true},    // anycast, globally reachable
      {"2001:1::4", false},
      {"2001:3::1", true},         // AMT
      {"2001:4:112::1", true},     // AS112
      {"2001:20::1", true},        // ORCHIDv2
      {"2001:200::1", true},       // just past 2001::/23
      {"2002:c000:204::1", false}, // 6to4
      {"3fff::1", false},          // documentation, unused by tests
      {"5f00::1", false},          // segment routing
      {"2400:cb00::1", true},
      {"2001:4860::8888", true},
      {"2620:4f:8000::1", true},
      {"3ffe::1", true},
      {"4000::1", false},
  };
  for (const auto &c : cases) {
    auto ip = net::parseIP(c.ip);
    // A row that does not parse ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(net::isPublicMediaIP(*ip), c.pub) << c.ip;
  }
}

TEST(MediaURL, Table) {
  // The prefix is 18 characters, so 8174 more make exactly 8192, the longest link accepted. The
  // row with one more character, 8193, is refused.
  const std::string longPath = "https://a.example/" + std::string(8192 - 18, 'x');
  ASSERT_EQ(longPath.size(), 8192u);
  // An empty error means the link is accepted. The port has to be the default of the link's own
  // scheme, which is why 443 passes with https but fails with http.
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
  // The scheme comes back in lower case. Only the first eight characters are compared, so this
  // says nothing about the case of the host.
  EXPECT_EQ(resolve::mediaURL("HTTPS://Cdn.Example/a.mp3")->text.substr(0, 8), "https://");
}

TEST(ContentRange, Table) {
  // A size of -1 is a valid answer: the total was given as "*". The range has to start at byte 0
  // and end before the total: 0-511 needs at least 512 bytes, so a total of 511 is an error.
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
