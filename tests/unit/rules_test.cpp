// The shared rules against the table the page's tests read too (frontend/src/shared), so the
// service, the command line and the page cannot drift apart.

#include <gtest/gtest.h>

#include "downloader/engine.h"
#include "downloader/rules.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

// The table is read and parsed on the first call and kept for the rest of the run. If parsing
// fails, the tests get a default Value instead of a dereferenced error.
const util::json::Value &cases() {
  static const util::json::Value table = [] {
    auto parsed = util::json::parse(testsupport::readFile(YORVI_FIXTURES_DIR "/rules/cases.json"));
    return parsed ? *parsed : util::json::Value();
  }();
  return table;
}

std::vector<std::string> strings(const util::json::Value &list) {
  return list.get<std::vector<std::string>>();
}

} // namespace

TEST(SharedRules, DefaultsAreThePagesDefaults) {
  const auto &d = cases().at("defaults");
  EXPECT_EQ(downloader::kDefaultNamePattern, d.at("pattern").get<std::string>());
  EXPECT_EQ(downloader::kDefaultQuality, d.at("quality").get<std::string>());
  EXPECT_EQ(downloader::kDefaultJobs, d.at("jobs").get<int>());
}

// Pattern -> the order's name -> the name the service keeps (refused when "") -> the file.
TEST(SharedRules, FileNamesFromPatternToFile) {
  for (const auto &c : cases().at("names")) {
    const auto &song = c.at("song");
    const auto singer = song.at("singer").get<std::string>();
    const auto name = song.at("name").get<std::string>();
    // Names the row in every failure below, since the expectations themselves do not say which
    // song they belong to.
    SCOPED_TRACE(c.at("pattern").get<std::string>() + " / " + singer + " / " + name);
    const std::string fileName = downloader::applyNamePattern(
        c.at("pattern").get<std::string>(), singer, name, song.at("album").get<std::string>());
    EXPECT_EQ(fileName, c.at("fileName").get<std::string>());

    downloader::DownloadRequest order{.URL = "http://example.com/a.mp3",
                                      .Title = name,
                                      .Singer = singer,
                                      .SaveDir = "/m",
                                      .FileName = fileName};
    // A returned value means the order was refused. The order is also changed in place, so its
    // FileName and Format have to be read after this call, not before.
    const bool refused = downloader::normaliseOrder(order, "/d").has_value();
    const auto baseName = c.at("baseName").get<std::string>();
    // An empty baseName in the table stands for a refusal; such a row has no final name to check
    // and is skipped.
    EXPECT_EQ(refused, baseName.empty());
    if (refused) {
      continue;
    }
    EXPECT_EQ(order.FileName, baseName);
    // The limit is optional in the table, and a row without one is checked against 255.
    const auto limit = c.value("limit", std::size_t{255});
    EXPECT_EQ(downloader::finalFileName(order.FileName, singer, name, order.Format, limit),
              c.at("file").get<std::string>());
  }
}

TEST(SharedRules, QualityLadderFallsBackToLowerOnes) {
  for (const auto &c : cases().at("qualities")) {
    const auto wished = c.at("wished").get<std::string>();
    SCOPED_TRACE(wished + " of " + c.at("offered").dump());
    // The lists are compared element by element, so the order of the ladder counts as well as its
    // contents.
    EXPECT_EQ(downloader::qualityLadder(wished, strings(c.at("offered"))), strings(c.at("ladder")));
  }
}

TEST(SharedRules, JobLimitsAcceptedAndClamped) {
  // Accepting and clamping are separate answers: "accepted" says whether the number may be asked
  // for, "runs" what is used when it is asked anyway.
  for (const auto &c : cases().at("jobs")) {
    const auto asked = c.at("asked").get<int>();
    SCOPED_TRACE(asked);
    EXPECT_EQ(downloader::jobLimitAccepted(asked), c.at("accepted").get<bool>());
    EXPECT_EQ(downloader::clampJobs(asked), c.at("runs").get<int>());
    // A fresh engine for each row, so no earlier limit carries over. The value read back must
    // match clampJobs, which shows that the setter applies the same limits itself.
    downloader::Engine engine(0);
    engine.setMaxConcurrent(asked);
    EXPECT_EQ(engine.maxConcurrent(), c.at("runs").get<int>());
  }
}
