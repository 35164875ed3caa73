#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "downloader/types.h"
#include "os/disk.h"
#include "os/files.h"
#include "os/process.h"
#include "os/random.h"
#include "os/signals.h"
#include "os/terminal.h"
#include "support/temp_dir.h"
#include "util/error.h"

#ifndef _WIN32
#include <unistd.h>
#endif

TEST(OsRandom, FillsEveryByteAndDiffersEachTime) {
  std::vector<unsigned char> a(1 << 20, 0);
  std::vector<unsigned char> b(32, 0);
  std::vector<unsigned char> c(32, 0);
  ASSERT_TRUE(os::randomBytes(a.data(), a.size()));
  ASSERT_TRUE(os::randomBytes(b.data(), b.size()));
  ASSERT_TRUE(os::randomBytes(c.data(), c.size()));
  EXPECT_NE(b, c);
  // The tail of a large draw is filled too: no 4 KiB run of zeros anywhere in it.
  for (std::size_t at = 0; at < a.size(); at += 4096) {
    bool any = false;
    for (std::size_t i = at; i < at + 4096; ++i) {
      any = any || a[i] != 0;
    }
    ASSERT_TRUE(any) << "zeros at " << at;
  }
}

TEST(OsDisk, FreeSpaceOfAnOpenFile) {
  testsupport::TempDir dir;
  std::FILE *f = std::fopen(dir.file("x").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_GT(os::freeSpace(fileno(f)), 0);
  std::fclose(f);
  EXPECT_EQ(os::freeSpace(-1), -1);
  EXPECT_GE(os::longestFileName(dir.path()), 255);
}

// The spelling of each system: the user reads this folder in the settings.
TEST(OsProcess, DefaultDownloadDir) {
  struct Case {
    std::string home, want;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\u", "C:\\Users\\u\\Music\\YorViMusic"},
      {"C:\\Users\\u\\", "C:\\Users\\u\\Music\\YorViMusic"},
      {"D:\\", "D:\\Music\\YorViMusic"},
      {"", "E:\\Music\\Downloads"},
#else
      {"/home/u", "/home/u/Music/YorViMusic"},
      {"/home/u/", "/home/u/Music/YorViMusic"},
      {"/", "/Music/YorViMusic"},
#endif
  };
  for (const auto &c : cases) {
    EXPECT_EQ(downloader::defaultDownloadDir(c.home.c_str()), c.want) << c.home;
  }
}

TEST(OsProcess, ErrorTextIsTheSystemsWording) {
  EXPECT_EQ(util::errnoText(ENOENT), "no such file or directory");
  EXPECT_FALSE(os::errorText(EACCES).empty());
}

// A line of piped input, its end taken off; nothing at the end of the input.
TEST(OsTerminal, ReadLineFromAPipe) {
  if (os::isTerminal(os::StdStream::In)) {
    GTEST_SKIP() << "standard input is a terminal here";
  }
  std::istringstream input("1,3-5\n\n晴天 2\nlast");
  std::streambuf *old = std::cin.rdbuf(input.rdbuf());
  const std::optional<std::string> want[] = {"1,3-5", "", "晴天 2", "last", std::nullopt};
  for (const auto &w : want) {
    EXPECT_EQ(os::readLine(), w);
  }
  std::cin.rdbuf(old);
  std::cin.clear();
}

#ifndef _WIN32
namespace {

// Sends the signal to this process and gives its handler time to run.
void sendSignal(int sig) {
  ::kill(::getpid(), sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

// The first request of any kind wakes the waiter and stays made; with a status for the
// second, the second request ends the process with it at once.
TEST(OsSignalsDeathTest, SecondRequestEndsWithTheGivenStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int first : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          if (!os::catchStopRequests(130)) {
            std::_Exit(3);
          }
          sendSignal(first);
          os::waitForStopRequest();
          os::waitForStopRequest(); // made once, made for good
          sendSignal(SIGINT);
          std::_Exit(4); // the second did not end the process
        },
        testing::ExitedWithCode(130), "")
        << first;
  }
}

// Without a status for the second, every request only repeats the first: the program ends
// in its own time.
TEST(OsSignalsDeathTest, RepeatedRequestsLeaveTheEndToTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!os::catchStopRequests()) {
          std::_Exit(3);
        }
        std::thread waiter([] { os::waitForStopRequest(); });
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGINT}) {
          sendSignal(sig);
        }
        waiter.join();
        os::waitForStopRequest();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}
#endif

// One table for both platforms: `posix` and `windows` are what each says of the same pair.
TEST(OsFiles, PathWithinFolder) {
  struct Case {
    const char *folder;
    const char *path;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {"/home/u/Music", "/home/u/Music/a.mp3", true, true},
      {"/home/u/Music/", "/home/u/Music/a.mp3", true, true},
      {"/home/u/Music", "/home/u/Music", true, true},
      {"/home/u/Music", "/home/u/Music2/a.mp3", false, false},
      {"/home/u/Music", "/home/u/Mus", false, false},
      {"/home/u/Music", "/home/u/music/a.mp3", false, true},
      {"/", "/etc/passwd", true, true},
      {"", "/a", false, false},
      {"C:\\Users\\u\\Music", "C:\\Users\\u\\Music\\a.mp3", false, true},
      {"C:\\Users\\u\\Music", "c:\\users\\U\\MUSIC\\a.mp3", false, true},
      {"C:\\Users\\u\\Music\\", "C:/Users/u/Music/sub/a.flac", false, true},
      {"C:\\Users\\u\\Music", "C:\\Users\\u\\Music2\\a.mp3", false, false},
      {"C:\\Users\\u\\Music", "D:\\Users\\u\\Music\\a.mp3", false, false},
      {"\\\\?\\C:\\Users\\u\\Music", "C:\\Users\\u\\Music\\a.mp3", false, true},
      {"C:\\Users\\u\\Music", "\\\\?\\C:\\Users\\u\\Music\\a.mp3", false, true},
      {"\\\\?\\UNC\\nas\\share\\Music", "\\\\nas\\share\\Music\\a.mp3", false, true},
      {"\\\\nas\\share", "\\\\nas\\share2\\a.mp3", false, false},
      {"C:\\", "C:\\a.mp3", false, true},
      {"C:\\Users\\周杰伦", "C:\\Users\\周杰伦\\晴天.mp3", false, true},
  };
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  for (const Case &c : cases) {
    EXPECT_EQ(os::pathWithin(c.folder, c.path), windows ? c.windows : c.posix)
        << c.folder << " | " << c.path;
  }
}
