/*
 * Checks how links are split and normalised, how form values are escaped, and whether a link names
 * a host before any normalising.
 */
#include <gtest/gtest.h>

#include "net/url.h"

TEST(Url, ParsesPartsAndUserInfo) {
  // One link covers lower-casing the scheme, an explicit port, user info and a blank in the path.
  auto u = net::parseUrl("HTTPS://user@Example.com:8443/a b?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->port, "8443");
  EXPECT_TRUE(u->hasUserInfo);
  EXPECT_NE(u->text.find("a%20b"), std::string::npos);

  auto v6 = net::parseUrl("http://[::1]:80/x");
  ASSERT_TRUE(v6);
  // The brackets belong to the link's notation and are not part of the host.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(v6->hasUserInfo);

  EXPECT_FALSE(net::parseUrl("https://"));
  EXPECT_FALSE(net::parseUrl("not a url"));
  // Parsing accepts schemes other than http and https, so a caller that wants only those must
  // check the scheme itself.
  auto ftp = net::parseUrl("ftp://h/x");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->scheme, "ftp");

  // Escapes in the host decode to bytes no host may hold; the normalised text must parse.
  for (const char *bad : {"http:/%7f0B", "https://4%7F%BEvQ/", "http://a%20b/", "http://%FF/"}) {
    EXPECT_FALSE(net::parseUrl(bad)) << bad;
  }
  auto idn = net::parseUrl("http://%C3%A9.example/");
  ASSERT_TRUE(idn);
  // Normalising must be stable: parsing its own output gives the same text again.
  auto again = net::parseUrl(idn->text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, idn->text);
}

TEST(Url, FormEscapeUsesPlusAndUpperHex) {
  // Escaping goes byte by byte: é is C3 A9 in UTF-8 and so becomes two escapes.
  EXPECT_EQ(net::formEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(net::formEscape("周"), "%E5%91%A8");
  EXPECT_EQ(net::formEscape("%+\n"), "%25%2B%0A");
}

// Three slashes leave the authority empty even though a name follows, and a port or user info
// alone is no host.
TEST(Url, AuthorityHasHostReadsTheAuthorityAsWritten) {
  struct Case {
    std::string link;
    bool want;
  } cases[] = {
      {"https://a.example/x", true},   {"http://u:p@h:80/x", true},  {"http://[::1]:8/x", true},
      {"https:///a.example/x", false}, {"https://:443/x", false},    {"http://u@/x", false},
      {"http://[]/x", false},          {"https:a.example/x", false}, {"https://?q", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(net::authorityHasHost(c.link), c.want) << c.link;
  }
}
