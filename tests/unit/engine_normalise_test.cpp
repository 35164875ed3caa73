/*
 * Checks what an engine makes of an order before any download starts: format, file name, save
 * path, task id and the task's JSON. Orders go through Enqueue on an engine with no workers, and
 * the returned record, or GetTasks, is compared with the expected values. File name shortening is
 * tested twice, directly through fitFileName and through Enqueue with the limit of a real folder.
 * The JSON tests also hold the two encoders, taskToJSON and appendTaskJSON, to the same bytes.
 */
#include <gtest/gtest.h>

#include <regex>

#include "downloader/engine.h"
#include "server/task_json.h"
#include "support/temp_dir.h"
#include "util/text.h"

using downloader::DownloadRequest;

namespace {

// An engine without workers: orders stay queued, so records show the normalised order.
std::unique_ptr<downloader::Engine> idleEngine() {
  return std::make_unique<downloader::Engine>(0);
}

} // namespace

// A format is trimmed and lowercased, and an empty one becomes mp3. An empty name is built as
// "singer - title", and if those are blank too the fixed name is used. An extension that already
// matches, whatever its case, is not added again: "Song.MP3" stays, but "Song.mp3" ordered as flac
// becomes "Song.mp3.flac". Leading blanks go, while blanks before the added extension stay.
TEST(EngineEnqueue, NormalisesFormatNameAndPath) {
  struct Case {
    std::string format, fileName, singer, title, saveDir;
    std::string wantFormat, wantPath;
  } cases[] = {
      {"MP3 ", "Song", "", "", "/m", "mp3", "/m/Song.mp3"},
      {"", "", "S", "T", "/m", "mp3", "/m/S - T.mp3"},
      {"flac", " ", " ", " ", "/m", "flac", "/m/未命名.flac"},
      {"flac", "a/b:c", "", "", "/m", "flac", "/m/a_b_c.flac"},
      {"mp3", "Song.MP3", "", "", "/m", "mp3", "/m/Song.MP3"},
      {"flac", "Song.mp3", "", "", "/m", "flac", "/m/Song.mp3.flac"},
      {"mp3", "<>:\"|?*\\", "", "", "/m/", "mp3", "/m/________.mp3"},
      {"mp3", "x", "", "", "", "mp3", "x.mp3"},
      {"mp3", "  padded  ", "", "", "/m/../n", "mp3", "/n/padded  .mp3"},
      // Control characters, NUL first: "notes.txt\0" must not become the file notes.txt.
      {"mp3", std::string("notes.txt\0", 10), "", "", "/m", "mp3", "/m/notes.txt_.mp3"},
      {"flac", "a\nb\tc\x7f\x1f", "", "", "/m", "flac", "/m/a_b_c__.flac"},
  };
  auto engine = idleEngine();
  for (const auto &c : cases) {
    DownloadRequest r;
    r.URL = "http://127.0.0.1/a";
    r.Format = c.format;
    r.FileName = c.fileName;
    r.Singer = c.singer;
    r.Title = c.title;
    r.SaveDir = c.saveDir;
    auto t = engine->Enqueue(r);
    EXPECT_EQ(t.Format, c.wantFormat) << c.fileName;
    EXPECT_EQ(testsupport::slashed(t.SavePath), c.wantPath) << c.fileName;
    EXPECT_EQ(server::statusName(t.Status), "pending");
    EXPECT_EQ(server::speedText(t), "0 KB/s");
    EXPECT_EQ(t.Progress, 0);
    EXPECT_EQ(t.TotalBytes, 0);
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// The limit counts bytes, not characters. With 243 bytes and ".mp3", 239 remain: 79 three-byte
// characters take 237, and an 80th would need 240. With ".flac" 238 remain, so 79 fit again.
TEST(EngineEnqueue, FitFileNameCutsAtCharactersAndKeepsTheExtension) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"短名.mp3", 243, "短名.mp3"},
      {repeat("歌", 110) + ".mp3", 243, repeat("歌", 79) + ".mp3"}, // 239 bytes of room
      {repeat("歌", 110) + ".flac", 243, repeat("歌", 79) + ".flac"},
      {repeat("🎵", 80) + ".mp3", 243, repeat("🎵", 59) + ".mp3"},      // 4-byte characters
      {"歌 歌歌.mp3", 8, "歌.mp3"},                                   // no blank before the dot
      {repeat("a", 300), 10, repeat("a", 10)},                        // no extension
      {repeat("x", 20) + "." + repeat("y", 20), 10, repeat("x", 10)}, // too long to be one
      {"ab歌.mp3", 6, "ab.mp3"},
  };
  for (const auto &c : cases) {
    const std::string got = downloader::fitFileName(c.name, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    // The limit covers the extension as well, so the whole result is measured.
    EXPECT_LE(got.size(), c.limit) << c.name;
  }
}

TEST(EngineEnqueue, LongNamesFitTheFolderWithRoomForTemporaryNames) {
  testsupport::TempDir dir;
  auto engine = idleEngine();
  // The folder does not exist yet: its parent's limit applies.
  const std::string saveDir = dir.file("new/sub");
  const std::size_t limit = downloader::fileNameLimit(saveDir);
  EXPECT_EQ(limit, downloader::fileNameLimit(dir.path()));
  // ".downloading" adds 12 bytes to the name while a file is being fetched, so a name may use at
  // most 243 of the usual 255.
  EXPECT_LE(limit + std::string(".downloading").size(), 255u);
  // The titles are 315 and 361 bytes long, so both must be cut, whatever the limit is up to 243.
  for (const std::string &title : {repeat("周杰伦的歌", 21), repeat("夜曲", 60) + "a"}) {
    ASSERT_GT(title.size(), 300u);
    DownloadRequest r;
    r.URL = "http://127.0.0.1/a";
    r.Format = "flac";
    r.FileName = title;
    r.SaveDir = saveDir;
    const auto t = engine->Enqueue(r);
    // Skips the folder and the one separator after it.
    const std::string name = t.SavePath.substr(saveDir.size() + 1);
    EXPECT_LE(name.size(), limit);
    // These titles use three-byte characters, so stopping at a character boundary wastes two bytes
    // at most.
    EXPECT_GT(name.size(), limit - 4); // cut no more than one character short
    EXPECT_TRUE(name.ends_with(".flac")) << name;
    // Without the five bytes of ".flac" the name must be an untouched beginning of the title.
    EXPECT_TRUE(title.starts_with(name.substr(0, name.size() - 5)));
    EXPECT_TRUE(util::isValidUTF8(name)) << name;
  }
}

TEST(EngineEnqueue, TaskIdsAndCancelRules) {
  auto engine = idleEngine();
  const std::regex idShape("task_[0-9]{13}_[0-9a-f]{8}");
  DownloadRequest r;
  r.TaskID = "mine";
  r.FileName = "a";
  EXPECT_EQ(engine->Enqueue(r).ID, "mine");
  // The id "mine" is taken by now, so the second order gets a generated id instead of replacing
  // the first task or being refused.
  auto second = engine->Enqueue(r);
  EXPECT_TRUE(std::regex_match(second.ID, idShape)) << second.ID;
  // An id of blanks counts as none, although blanks around other text are kept.
  r.TaskID = "  ";
  EXPECT_TRUE(std::regex_match(engine->Enqueue(r).ID, idShape));
  r.TaskID = " spaced ";
  EXPECT_EQ(engine->Enqueue(r).ID, " spaced "); // kept exactly as it came

  EXPECT_TRUE(engine->CancelTask("mine"));
  EXPECT_FALSE(engine->CancelTask("mine")); // paused is final
  EXPECT_FALSE(engine->CancelTask("nope"));
  for (const auto &t : engine->GetTasks()) {
    if (t.ID == "mine") {
      EXPECT_EQ(server::statusName(t.Status), "paused");
      EXPECT_EQ(server::speedText(t), "已取消");
    }
  }
  // Four orders were accepted, and the cancelled one is still listed.
  EXPECT_EQ(engine->GetTasks().size(), 4u);
  EXPECT_TRUE(idleEngine()->GetTasks().empty());
}

TEST(EngineEnqueue, JSONLeavesOutEmptyErrorText) {
  downloader::TaskInfo t;
  t.ID = "x";
  // An unknown size of -1 is written as a number; unlike an empty error text, it is not left out.
  t.TotalBytes = -1;
  auto text = util::json::encode(server::taskToJSON(t));
  EXPECT_EQ(text.find("errorMsg"), std::string::npos);
  t.ErrorMsg = "服务器返回状态码: 404";
  text = util::json::encode(server::taskToJSON(t));
  // The error text has a fixed place, directly before createdAt.
  EXPECT_NE(text.find("\"errorMsg\":\"服务器返回状态码: 404\",\"createdAt\""), std::string::npos);
  // Position 1 is just after the opening brace, so this fixes the order of the keys and shows that
  // the other empty texts are written out.
  EXPECT_EQ(text.find("\"id\":\"x\",\"title\":\"\",\"singer\":\"\",\"album\":\"\",\"quality\":\"\","
                      "\"format\":\"\",\"coverUrl\":\"\",\"savePath\":\"\",\"status\":\"pending\","
                      "\"progress\":0,\"downloadedBytes\":0,\"totalBytes\":-1,\"speed\":\"\""),
            1u);
}

// The values are picked to differ if the encoders do: characters that JSON writers may escape (<,
// &, > and U+2028), a fraction with many digits and a negative size. The loop covers the error
// text both left out and present.
TEST(EngineEnqueue, DirectJSONMatchesTheValueEncoding) {
  downloader::TaskInfo t;
  t.ID = "id<&>";
  t.Title = "歌\u2028";
  t.Progress = 33.333333333333336;
  t.TotalBytes = -1;
  for (const std::string err : {"", "流读取异常: x"}) {
    t.ErrorMsg = err;
    std::string direct;
    server::appendTaskJSON(direct, t);
    EXPECT_EQ(direct, util::json::encode(server::taskToJSON(t)));
  }
}

// The quality the user asked for travels from the order to the task's JSON, and only an order
// that gave one shows the key.
TEST(EngineEnqueue, RequestedQualityReachesTheJSONOnlyWhenOrdered) {
  auto engine = idleEngine();
  for (const std::string requested : {"flac", ""}) {
    auto order = downloader::decodeDownloadRequest(R"({"url":"http://127.0.0.1/a","title":"T",)"
                                                   R"("quality":"320k","requestedQuality":")" +
                                                   requested + "\"}");
    ASSERT_TRUE(order.has_value());
    auto text = util::json::encode(server::taskToJSON(engine->Enqueue(*order)));
    // The order did carry the key, but with an empty value, which counts as not asked for.
    if (requested.empty()) {
      EXPECT_EQ(text.find("requestedQuality"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\"quality\":\"320k\",\"requestedQuality\":\"flac\",\"format\":\"mp3\""),
                std::string::npos)
          << text;
    }
  }
}
