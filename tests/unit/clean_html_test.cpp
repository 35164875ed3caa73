#include <gtest/gtest.h>

#include "platforms/platform.h"

TEST(CleanHTMLTags, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  <em>晴天</em> &amp; 雨天&nbsp;", "晴天 & 雨天"},
      {"&lt;em&gt;kept&lt;/em&gt;", "<em>kept</em>"}, // encoded tags survive as text
      {"a &amp;lt; b", "a < b"},                      // &amp; is decoded before &lt;
      {"&quot;q&quot; &#39;n&#39;", "\"q\" &#39;n&#39;"},
      {"a <b c", "a <b c"}, // no closing ">": no tag
      {"x<a<b>y", "xy"},
      {"<>", ""},
      {"&nbsp;&nbsp;", ""},
      {"plain", "plain"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platforms::cleanHTMLTags(c.in), c.want) << c.in;
  }
}
