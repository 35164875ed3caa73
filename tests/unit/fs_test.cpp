#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "os/files.h"
#include "os/stop.h"
#include "support/temp_dir.h"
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
    EXPECT_EQ(testsupport::slashed(util::joinPath(c.a, c.b)), c.want) << c.a << " + " << c.b;
  }
  EXPECT_EQ(util::cleanPath(""), ".");
  EXPECT_EQ(util::cleanPath("../a/.."), "..");
  EXPECT_EQ(util::dirName("a.js"), ".");
  EXPECT_EQ(testsupport::slashed(util::dirName("/x/y/a.js")), "/x/y");
  EXPECT_EQ(util::baseName("/x/y/"), "y");
}

// A temporary file that another live process is writing is no leftover: replacing through
// its name fails as "in use" and leaves it whole; once its owner is gone it is taken over.
TEST(FileReplacement, TemporaryOwnedElsewhereIsLeftAlone) {
  testsupport::TempDir dir;
  const std::string target = dir.file("song.mp3");
  const std::string temp = target + ".downloading";
  testsupport::writeFile(target, "old");
  // A lock on a separate open file stands for another process's.
  util::UniqueFd owner(os::createOwned(temp, 0644));
  ASSERT_TRUE(owner);
  ASSERT_TRUE(util::writeAll(owner.get(), "partial", temp));

  auto busy = util::FileReplacement::create(target, 0644, temp);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(util::ErrorKind::InUse)) << busy.error().text();
  util::removeStaleTemp(temp);
  EXPECT_EQ(os::removeUnowned(temp), -1);
  EXPECT_EQ(testsupport::readFile(temp), "partial");
  EXPECT_EQ(testsupport::readFile(target), "old");

  // The owner's own replacement keeps the name until the rename, whatever others try.
  owner.reset();
  {
    auto rep = util::FileReplacement::create(target, 0644, temp);
    ASSERT_TRUE(rep) << rep.error().text();
    ASSERT_TRUE(rep->write("new"));
    ASSERT_TRUE(rep->finish());
    EXPECT_EQ(os::removeUnowned(temp), -1);
    ASSERT_TRUE(rep->install());
  }
  EXPECT_EQ(testsupport::readFile(target), "new");
  EXPECT_FALSE(testsupport::exists(temp));
  // Once nobody owns it, a leftover goes.
  testsupport::writeFile(temp, "left by a crash");
  EXPECT_EQ(os::removeUnowned(temp), 0);
  EXPECT_FALSE(testsupport::exists(temp));
}

// Something that stays at the temporary name (a folder here) fails the replacement after a
// few rounds instead of keeping a core busy; a wait for this process's own holder of the
// name ends on a stop request.
TEST(FileReplacement, NameThatStaysTakenFailsAndWaitsEndOnStop) {
  testsupport::TempDir dir;
  const std::string target = dir.file("song.flac");
  const std::string temp = target + ".downloading";
  std::filesystem::create_directory(temp);
  auto blocked = util::FileReplacement::create(target, 0644, temp);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(testsupport::exists(target));
  std::filesystem::remove(temp);

  auto holder = util::FileReplacement::create(target, 0644, temp);
  ASSERT_TRUE(holder) << holder.error().text();
  os::StopSource stop;
  os::Thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto second = util::FileReplacement::create(target, 0644, temp, stop.get_token());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(util::ErrorKind::Stopped)) << second.error().text();
}
