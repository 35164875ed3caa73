// The replacement's promises where they need POSIX to be shown: planted links, a file size
// limit and the process's descriptor table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "os/files.h"
#include "support/temp_dir.h"
#include "util/fs.h"

// The base-directory rules: only an absolute XDG_DATA_HOME counts; an empty HOME is no home.
TEST(Fs, UserDataHome) {
  struct Case {
    const char *xdg, *home;
    std::string want; // "" for the account's home folder + "/.local/share"
  } cases[] = {
      {"/data", "/h", "/data"},
      {nullptr, "/h", "/h/.local/share"},
      {"", "/h", "/h/.local/share"},
      {"rel/data", "/h", "/h/.local/share"},
      {nullptr, "", ""},
  };
  const char *oldXdg = std::getenv("XDG_DATA_HOME");
  const char *oldHome = std::getenv("HOME");
  const std::string savedXdg = oldXdg != nullptr ? oldXdg : "";
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  for (const auto &c : cases) {
    if (c.xdg != nullptr) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    setenv("HOME", c.home, 1);
    const std::string want =
        c.want.empty() ? util::joinPath(util::homeDir(nullptr), ".local/share") : c.want;
    EXPECT_EQ(util::userDataHome(), want) << (c.xdg != nullptr ? c.xdg : "unset") << " " << c.home;
  }
  oldXdg != nullptr ? setenv("XDG_DATA_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  oldHome != nullptr ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

namespace {

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

TEST(FileReplacement, ReplacesOverStaleTempsAndLinks) {
  testsupport::TempDir dir;
  const std::string target = dir.file("song.mp3");
  const std::string temp = util::replacementTempPath(target);
  EXPECT_EQ(temp, dir.file(".song.mp3.yorvi-tmp"));
  testsupport::writeFile(target, "old");
  testsupport::writeFile(dir.file("elsewhere"), "keep");
  // A link planted at the temporary name is removed, never written through.
  std::filesystem::create_symlink(dir.file("elsewhere"), temp);
  ASSERT_TRUE(
      util::writeFileAtomic(target, std::vector<std::string_view>{"new ", "content"}, 0640));
  EXPECT_EQ(testsupport::readFile(target), "new content");
  EXPECT_EQ(testsupport::readFile(dir.file("elsewhere")), "keep");
  EXPECT_EQ(util::fileMode(target), 0640u);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"elsewhere", "song.mp3"}));

  // A replacement dropped before it is installed leaves the target and no temporary file.
  const std::size_t fds = openDescriptors();
  {
    auto rep = util::FileReplacement::create(target);
    ASSERT_TRUE(rep);
    ASSERT_TRUE(rep->write("half"));
  }
  EXPECT_EQ(testsupport::readFile(target), "new content");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"elsewhere", "song.mp3"}));
  EXPECT_EQ(openDescriptors(), fds);
}

TEST(FileReplacement, LeftoverLinkIsRemovedNotFollowed) {
  testsupport::TempDir dir;
  const std::string target = dir.file("song.mp3");
  const std::string temp = target + ".downloading";
  testsupport::writeFile(target, "new");
  std::filesystem::create_symlink(target, temp);
  EXPECT_EQ(os::removeUnowned(temp), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(temp));
  EXPECT_EQ(testsupport::readFile(target), "new");
}

TEST(FileReplacement, WriteErrorsLeakNothing) {
  testsupport::TempDir dir;
  const std::string target = dir.file("big.flac");
  testsupport::writeFile(target, "old");
  // Files may not grow beyond 1000 bytes: the write fails with EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::size_t fds = openDescriptors();
  auto r = util::writeFileAtomic(target, std::string(5000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(r);
  EXPECT_EQ(testsupport::readFile(target), "old");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"big.flac"}));
  EXPECT_EQ(openDescriptors(), fds);
  // A folder that cannot take files: nothing created, nothing held open.
  EXPECT_FALSE(util::writeFileAtomic(dir.file("missing/x"), "x"));
  EXPECT_EQ(openDescriptors(), fds);
}

// Appending copies the source's tail exactly, whether source and destination line up within a
// page (the kernel copies) or are shifted (through a buffer, in several pieces).
TEST(FileReplacement, AppendFromCopiesTheTailAtAnyShift) {
  testsupport::TempDir dir;
  std::string source((1 << 20) + 4321, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  }
  const std::string sourcePath = dir.file("source.bin");
  testsupport::writeFile(sourcePath, source);
  struct Case {
    std::size_t prefix, offset;
  } cases[] = {{0, 0}, {4096, 4096}, {10, 4106}, {10, 0}, {300000, 17}, {5000, 1 << 20}};
  for (const auto &c : cases) {
    const std::string target = dir.file("out.bin");
    auto rep = util::FileReplacement::create(target);
    ASSERT_TRUE(rep);
    const std::string prefix(c.prefix, 'P');
    ASSERT_TRUE(rep->write(prefix));
    const util::UniqueFd src(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(src.get(), 0);
    const auto r = rep->appendFrom(src.get(), c.offset, sourcePath);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(rep->commit());
    EXPECT_TRUE(testsupport::readFile(target) == prefix + source.substr(c.offset))
        << c.prefix << " " << c.offset;
  }
}

// Names Windows keeps for devices still make a file there, named as near the title as it
// allows; elsewhere every name stays as it is.
TEST(OsFiles, NamesThePlatformRefusesStillMakeAFile) {
  const bool windows = os::kPathSeparator == '\\';
  struct Case {
    std::string name, onWindows;
  } cases[] = {
      {"CON.mp3", "CON_.mp3"},        {"con.flac", "con_.flac"}, {"Com1.mp3", "Com1_.mp3"},
      {"LPT9 .mp3", "LPT9_ .mp3"},    {"aux", "aux_"},           {"NUL.tar.mp3", "NUL_.tar.mp3"},
      {"Console.mp3", "Console.mp3"}, {"COM0.mp3", "COM0.mp3"},  {"晴天.mp3", "晴天.mp3"},
  };
  testsupport::TempDir dir;
  for (const auto &c : cases) {
    const std::string name = os::allowedFileName(c.name);
    EXPECT_EQ(name, windows ? c.onWindows : c.name);
    ASSERT_TRUE(util::writeFileAtomic(dir.file(name), "x")) << name;
    EXPECT_EQ(testsupport::readFile(dir.file(name)), "x") << name;
  }
}
