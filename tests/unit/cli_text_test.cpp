#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/terminal.h"
#include "util/text.h"

namespace {

// Text from a platform may carry what a terminal obeys: it is shown, never obeyed.
TEST(CliText, SafeTextShowsControlsInsteadOfSendingThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"晴天 Jay's song 🎵", "晴天 Jay's song 🎵"},        // text as it is
      {"\x1b]0;pwned\x07title", "␛]0;pwned␇title"},      // window title
      {"\x1b[2Jclear\x1b[1Aup", "␛[2Jclear␛[1Aup"},      // clear screen, cursor up
      {"over\rwrite\nline\ttab", "over␍write␊line␉tab"}, // carriage return, line end
      {"del\x7f nul", std::string("del␡ nul")},          // DEL
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 �2J �"}, // C1 CSI and NEL as UTF-8
      {"raw \x9b"
       "2J",
       "raw �2J"},                        // a lone C1 byte
      {"bad \xff\xfe end", "bad �� end"}, // not UTF-8
      {"cut \xe6\x99", "cut ��"},         // a truncated character
      {"kept \xef\xbf\xbd", "kept �"},    // a real U+FFFD stays one
  };
  for (const auto &c : cases) {
    const std::string shown = cli::safeText(c.in);
    EXPECT_EQ(shown, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(util::isValidUTF8(shown));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto b = static_cast<unsigned char>(shown[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7f) << testing::PrintToString(c.in);
      const bool c1 = b == 0xc2 && i + 1 < shown.size() &&
                      static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(shown[i + 1]) <= 0x9f;
      EXPECT_FALSE(c1) << testing::PrintToString(c.in);
    }
  }
  EXPECT_EQ(cli::displayWidth(cli::safeText("\x1b[2J")), 4); // one column per stand-in
}

// A path that is not UTF-8 keeps its exact bytes in Base64 beside the JSON text.
TEST(CliText, PathMembersCarryBytesThatAreNotUTF8) {
  struct Case {
    std::string path, json;
  } cases[] = {
      {"/music/周杰伦 - 晴天.mp3", R"("path":"/music/周杰伦 - 晴天.mp3")"},
      {"/m/\xff\xfe", R"("path":"/m/\ufffd\ufffd","pathBytes":"L20v//4=")"},
      {"/m/\xd6\xdc", R"("path":"/m/\ufffd\ufffd","pathBytes":"L20v1tw=")"}, // GBK 周
      {"\xb0", R"("path":"\ufffd","pathBytes":"sA==")"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cli::pathMembers("path", c.path), c.json) << testing::PrintToString(c.path);
  }
}

} // namespace
