#include <gtest/gtest.h>

#include "util/fs.h"

TEST(Fs, CleanAndJoin) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/music/", "S - T.mp3", "/music/S - T.mp3"},
      {"/music//a/../b", "x", "/music/b/x"},
      {"", "x.mp3", "x.mp3"},
      {"rel/./dir", "x", "rel/dir/x"},
      {"/", "..", "/"},
      {"  ", "x", "  /x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  EXPECT_EQ(util::cleanPath(""), ".");
  EXPECT_EQ(util::cleanPath("../a/.."), "..");
  EXPECT_EQ(util::dirName("a.js"), ".");
  EXPECT_EQ(util::dirName("/x/y/a.js"), "/x/y");
  EXPECT_EQ(util::baseName("/x/y/"), "y");
}
