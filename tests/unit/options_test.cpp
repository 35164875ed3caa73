#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "app/options.h"
#include "app/startup.h"
#include "support/temp_dir.h"

using app::ParseOutcome;

TEST(Options, GoStyleFlags) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    bool headless;
    std::int64_t port;
  } cases[] = {
      {{}, ParseOutcome::Run, false, 0},
      {{"-headless"}, ParseOutcome::Run, true, 0},
      {{"--headless", "--port=8080"}, ParseOutcome::Run, true, 8080},
      {{"-port", "45679"}, ParseOutcome::Run, false, 45679},
      {{"-port=-3"}, ParseOutcome::Run, false, -3},
      {{"-port", "0x10"}, ParseOutcome::Run, false, 16},
      {{"-headless=false"}, ParseOutcome::Run, false, 0},
      {{"extra", "-headless"}, ParseOutcome::Run, false, 0}, // first non-flag ends parsing
      {{"--", "-bogus"}, ParseOutcome::Run, false, 0},
      {{"-h"}, ParseOutcome::Help, false, 0},
      {{"-help"}, ParseOutcome::Help, false, 0},
      {{"--help"}, ParseOutcome::Help, false, 0},
      {{"-bogus"}, ParseOutcome::Error, false, 0},
      {{"-port"}, ParseOutcome::Error, false, 0},
      {{"-port", "abc"}, ParseOutcome::Error, false, 0},
      {{"-port=99999999999999999999"}, ParseOutcome::Error, false, 0},
      {{"-headless=maybe"}, ParseOutcome::Error, false, 0},
      {{"---port=1"}, ParseOutcome::Error, false, 0},
  };
  for (const auto &c : cases) {
    auto r = app::parseOptions(c.args);
    const std::string label = testing::PrintToString(c.args);
    ASSERT_EQ(r.outcome, c.outcome) << label << " " << r.message;
    if (c.outcome == ParseOutcome::Run) {
      EXPECT_EQ(r.options.headless, c.headless) << label;
      EXPECT_EQ(r.options.port, c.port) << label;
    } else if (c.outcome == ParseOutcome::Error) {
      EXPECT_FALSE(r.message.empty()) << label;
    }
  }
  EXPECT_NE(app::usageText("x").find("指定本地服务端口 (默认动态分配)"), std::string::npos);
}

// The working directory matters here, so each case changes into a folder of its own.
TEST(Options, ScriptPathChoice) {
  const std::string builtin = "OrvathSVIP音源v1.3.0.protected.js";
  struct Case {
    bool builtinInCwd, customInCwd, builtinInExe, customInExe;
    std::string want; // "cwd/…" or "exe/…"
  } cases[] = {
      {true, false, false, false, "cwd/" + builtin},
      {true, true, false, true, "cwd/custom-source.js"},
      {false, false, true, true, "exe/custom-source.js"},
      {false, true, true, false, "exe/" + builtin}, // cwd's custom file does not count
      {false, false, false, false, "exe/" + builtin},
  };
  const auto old = std::filesystem::current_path();
  for (const auto &c : cases) {
    testsupport::TempDir cwd;
    testsupport::TempDir exe;
    if (c.builtinInCwd)
      testsupport::writeFile(cwd.file(builtin), "x");
    if (c.customInCwd)
      testsupport::writeFile(cwd.file("custom-source.js"), "x");
    if (c.builtinInExe)
      testsupport::writeFile(exe.file(builtin), "x");
    if (c.customInExe)
      testsupport::writeFile(exe.file("custom-source.js"), "x");
    std::filesystem::current_path(cwd.path());
    const std::string got = app::chooseScriptPath(exe.path());
    std::filesystem::current_path(old);
    std::string want = c.want;
    if (want.starts_with("cwd/")) {
      want = want.substr(4); // relative to the working directory
    } else {
      want = exe.path() + "/" + want.substr(4);
    }
    EXPECT_EQ(got, want);
  }
}
