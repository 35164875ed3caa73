/*
 * Checks the JSON helpers in both directions: what encode writes, and what the parsers accept.
 * Encoding must cope with text that is not valid UTF-8, while parsing refuses it. ObjectDecoder is
 * tried on small objects with two bound fields, and the depth tests hold parseLimited to a given
 * nesting and the other parsers to a general one.
 */
#include <gtest/gtest.h>

#include "util/json.h"

using util::json::Value;

TEST(Json, EncodeEscapesLikeTheBrowserSafeForm) {
  Value v = Value::object();
  // Members come out in the order they were added, b before a, and not sorted. A whole double such
  // as 100.0 is written without a fraction, and the largest 64-bit value keeps all its digits.
  v["b"] = "<script>&\"\\\n\u2028";
  v["a"] = 1;
  v["p"] = 100.0;
  v["f"] = 33.5;
  v["big"] = std::uint64_t{18446744073709551615u};
  v["bad"] = std::string("x\xffy");
  EXPECT_EQ(util::json::encode(v),
            "{\"b\":\"\\u003cscript\\u003e\\u0026\\\"\\\\\\n\\u2028\",\"a\":1,\"p\":100,"
            "\"f\":33.5,\"big\":18446744073709551615,\"bad\":\"x\\ufffdy\"}");
  EXPECT_EQ(util::json::encode(Value::array()), "[]");
}

TEST(Json, EncodedTextReadsBackAsTheRepairedString) {
  // Around the short cut for two- and three-byte sequences: every text reads back as its
  // valid-UTF-8 form, with U+2028 and U+2029 escaped.
  const std::string cases[] = {
      "é周杰伦",
      "\xE2\x80\xA8x\xE2\x80\xA9",
      "\xED\xA0\x80",
      "\xE0\x80\xAF",
      "\xC0\xAF",
      "周\xE5\x91",
      "\xE5\x91周",
      "\xC3",
      "\xEF\xBF\xBD",
      "\xF0\x9F\x8E\xB5\xE5",
      "a\xC2\x80"
      "b",
  };
  for (const auto &in : cases) {
    const std::string out = util::json::encode(util::json::Value(util::json::validUTF8(in)));
    EXPECT_EQ(out.find("\xE2\x80\xA8"), std::string::npos) << out;
    // The raw text goes in here, not the repaired one, so encode itself must do the repair.
    auto back = util::json::parse(util::json::encode(util::json::Value(in)));
    ASSERT_TRUE(back) << in;
    EXPECT_EQ(back->get<std::string>(), util::json::validUTF8(in)) << in;
  }
}

TEST(Json, ParseRejectsTrailingDataButParseFirstIgnoresIt) {
  EXPECT_TRUE(util::json::parse(" {\"a\":1} \n"));
  EXPECT_FALSE(util::json::parse("{\"a\":1} x"));
  EXPECT_FALSE(util::json::parse(""));
  // A raw byte that is not UTF-8 is an error when read, though encode replaces it when writing.
  EXPECT_FALSE(util::json::parse("\"\xff\""));
  auto first = util::json::parseFirst("{\"id\":\"x\"} trailing");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], "x");
}

TEST(Json, ObjectDecoderRules) {
  // Names match whatever their case, unknown members are skipped, and null, for a member or the
  // whole text, leaves these fresh fields at their defaults. A wrong type fails the decoding; the
  // field values are then not checked.
  struct Case {
    const char *text;
    bool ok;
    std::string url;
    bool flag;
  } cases[] = {
      {R"({"url":"a","flag":true})", true, "a", true},
      {R"({"URL":"b","Flag":true,"unknown":[1,2]})", true, "b", true},
      {R"({"url":null})", true, "", false},
      {"null", true, "", false},
      {R"({"url":1})", false, "", false},
      {R"({"flag":"true"})", false, "", false},
      {R"(["url"])", false, "", false},
      {R"("text")", false, "", false},
      {R"({"url":"a","Url":"b"})", true, "b", false}, // the later member wins
  };
  for (const auto &c : cases) {
    std::string url;
    bool flag = false;
    util::json::ObjectDecoder d;
    d.field("url", &url).field("flag", &flag);
    auto r = d.decodeText(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(url, c.url) << c.text;
      EXPECT_EQ(flag, c.flag) << c.text;
    }
  }
}

TEST(Json, ParseLimitedCountsOnlyRealNesting) {
  const std::string deep16 = std::string(16, '[') + std::string(16, ']');
  const std::string deep17 = std::string(17, '[') + std::string(17, ']');
  // substr(3, 26) keeps 13 brackets of each kind, and the three levels around them make 16.
  // substr(2, 28) keeps 14, which makes 17. In the string case the escaped quote does not end the
  // string, so the bracket after it does not count either.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {deep16, true},
      {deep17, false},
      {"{\"a\":[{\"b\":" + deep16.substr(3, 26) + "}]}", true},
      {"{\"a\":[{\"b\":" + deep16.substr(2, 28) + "}]}", false},
      {"[\"" + std::string(40, '[') + "\\\"[\"]", true}, // brackets inside strings
      {"[1] x", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::json::parseLimited(c.text, 16).has_value(), c.ok) << c.text;
  }
  // Every parse has the general bound; a body of brackets is refused without building it.
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  // 64 levels are the most accepted; one more pair around them is refused.
  EXPECT_TRUE(util::json::parse(deep64));
  EXPECT_FALSE(util::json::parse("[" + deep64 + "]"));
  EXPECT_FALSE(util::json::parseFirst(std::string(200000, '[')));
  EXPECT_EQ(util::json::parse(std::string(8 << 20, '[')).error().text(), "JSON 解析失败: 嵌套过深");
}
