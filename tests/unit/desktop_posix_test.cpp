// The window's web-process settings: set for WebKit, kept out of what the desktop starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "desktop/desktop.h"
#include "support/platform.h"
#include "support/temp_dir.h"

namespace {

std::string envOr(const char *name, const std::string &otherwise) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : otherwise;
}

// The environment a program started through spawnDetached sees, one "NAME=VALUE" a line.
std::string childEnvironment() {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/env";
  if (!desktop::spawnDetached({"sh", "-c", "env > \"$0.part\" && mv \"$0.part\" \"$0\"", out})) {
    return "(not started)";
  }
  for (int i = 0; i < 2000 && !testsupport::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "\n" + testsupport::readFile(out);
}

TEST(WebProcessEnvironment, ReachesWebKitButNotOtherPrograms) {
  const char *display = std::getenv("DISPLAY");
  const std::optional<std::string> savedDisplay =
      display != nullptr ? std::optional<std::string>(display) : std::nullopt;
  testsupport::setEnv("DISPLAY", ":99");
  testsupport::unsetEnv("JSC_largeHeapSize");

  desktop::prepareWebProcessEnvironment();
  EXPECT_NE(std::getenv("JSC_largeHeapSize"), nullptr);
  std::string seen = childEnvironment();
  EXPECT_NE(seen.find("\nDISPLAY=:99\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("JSC_largeHeapSize"), std::string::npos) << seen;

  // A value the user set is theirs: kept, and passed on.
  testsupport::setEnv("JSC_largeHeapSize", "1");
  desktop::prepareWebProcessEnvironment();
  EXPECT_EQ(envOr("JSC_largeHeapSize", ""), "1");
  seen = childEnvironment();
  EXPECT_NE(seen.find("\nJSC_largeHeapSize=1\n"), std::string::npos) << seen;

  testsupport::unsetEnv("JSC_largeHeapSize");
  if (savedDisplay) {
    testsupport::setEnv("DISPLAY", *savedDisplay);
  } else {
    testsupport::unsetEnv("DISPLAY");
  }
}

} // namespace
