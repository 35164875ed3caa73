#include <gtest/gtest.h>

#include <filesystem>

#include "app/options.h"
#include "app/startup.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "yorvi_config.h"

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
      {{"extra", "-headless"}, ParseOutcome::Error, false, 0}, // a mistyped command
      {{"-headless", "serach"}, ParseOutcome::Error, false, 0},
      {{"--", "-bogus"}, ParseOutcome::Run, false, 0},
      {{"-h"}, ParseOutcome::Help, false, 0},
      {{"-help"}, ParseOutcome::Help, false, 0},
      {{"--help"}, ParseOutcome::Help, false, 0},
      {{"-version"}, ParseOutcome::Version, false, 0},
      {{"--version"}, ParseOutcome::Version, false, 0},
      {{"-headless", "--version", "-bogus"}, ParseOutcome::Version, false, 0}, // before the rest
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
  EXPECT_EQ(app::versionText(), std::string("yorvi-downloader ") + YORVI_VERSION + "\n");
  for (const char *command : {"search", "get", "playlist", "check"}) {
    EXPECT_NE(app::usageText("x").find(std::string("\n  ") + command + " "), std::string::npos)
        << command;
  }
}

// The working directory matters here, so each case changes into a folder of its own. The
// executable lies in "<root>/build" (a build tree) or in the install's bin folder, whose data
// folder is YORVI_DATA_RELDIR from it; "user" is the user's data folder for the program.
TEST(Options, ScriptPathChoice) {
  const std::string builtin = "OrvathSVIP音源v1.3.0.protected.js";
  const std::string custom = "custom-source.js";
  // Files and expected paths as "<place>/B" (the built-in script) or "<place>/C" (the
  // upload), place one of cwd, exe, data, user; "" for no path.
  struct Case {
    bool installed;
    std::vector<std::string> files;
    std::string current, bundled, custom, installedBundled;
  } cases[] = {
      {false, {"cwd/B"}, "cwd/B", "cwd/B", "cwd/C", ""},
      {false, {"cwd/B", "cwd/C", "exe/C"}, "cwd/C", "cwd/B", "cwd/C", ""},
      {false, {"exe/B", "exe/C"}, "exe/C", "exe/B", "exe/C", ""},
      {false, {"cwd/C", "exe/B"}, "exe/B", "exe/B", "exe/C", ""}, // cwd's upload does not count
      {false, {}, "exe/B", "exe/B", "exe/C", ""},
      {false, {"data/B", "user/C"}, "exe/B", "exe/B", "exe/C", ""}, // not an installed layout
      // Installed: the data folder comes last and is named when nothing exists; the upload
      // is always in the user's folder.
      {true, {"data/B"}, "data/B", "data/B", "user/C", "data/B"},
      {true, {"data/B", "user/C"}, "user/C", "data/B", "user/C", "data/B"},
      {true, {}, "data/B", "data/B", "user/C", "data/B"},
      {true, {"exe/B", "data/B"}, "exe/B", "exe/B", "user/C", "data/B"},
      {true, {"cwd/B", "cwd/C", "exe/C", "data/B"}, "cwd/B", "cwd/B", "user/C", "data/B"},
  };
  using testsupport::slashed;
  const auto old = std::filesystem::current_path();
  for (const auto &c : cases) {
    testsupport::TempDir cwd;
    testsupport::TempDir root;
    const std::string exeDir = root.file(c.installed ? YORVI_INSTALL_BINDIR_NAME : "build");
    const std::string dataDir = util::joinPath(exeDir, YORVI_DATA_RELDIR);
    const std::string userDir = root.file("user");
    // "<place>/B" -> the path the chooser is expected to give for it.
    auto where = [&](const std::string &tag) -> std::string {
      if (tag.empty()) {
        return "";
      }
      const std::string name = tag.ends_with("/B") ? builtin : custom;
      const std::string place = tag.substr(0, tag.find('/'));
      if (place == "cwd") {
        return name; // relative to the working directory
      }
      return util::joinPath(place == "exe" ? exeDir : place == "data" ? dataDir : userDir, name);
    };
    for (const auto &f : c.files) {
      std::string path = where(f);
      if (!std::filesystem::path(path).is_absolute()) {
        path = cwd.file(path);
      }
      std::filesystem::create_directories(testsupport::fsPath(util::dirName(path)));
      testsupport::writeFile(path, "x");
    }
    std::filesystem::current_path(testsupport::fsPath(cwd.path()));
    const server::ScriptPaths got = app::chooseScriptPaths(exeDir, userDir);
    std::filesystem::current_path(old);
    const std::string label = testing::PrintToString(c.files) + (c.installed ? " installed" : "");
    EXPECT_EQ(slashed(got.current), slashed(where(c.current))) << label;
    EXPECT_EQ(slashed(got.bundled), slashed(where(c.bundled))) << label;
    EXPECT_EQ(slashed(got.custom), slashed(where(c.custom))) << label;
    EXPECT_EQ(slashed(got.installedBundled), slashed(where(c.installedBundled))) << label;
  }
}
