/*
 * Asks the service which of a list of song names already exist as audio files in a folder, and
 * checks the answer against real files in temporary folders. The first test takes each file's path
 * from the download endpoint itself, so lookup and download must map names alike. The others cover
 * what counts as a file, folders that yield nothing, malformed requests and requests from foreign
 * pages. askBody() builds the requests and existing() unwraps the answers, while snapshot() shows
 * that looking changed nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/platform.h"
#include "support/service_harness.h"
#include "util/fs.h"
#include "util/json.h"

using testsupport::ServiceHarness;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Goes through the JSON encoder, so names with control characters, quotes or slashes arrive as
// they were given.
std::string askBody(const std::string &dir, const std::vector<std::string> &names) {
  util::json::Value v = util::json::Value::object();
  v["saveDir"] = dir;
  v["names"] = names;
  return util::json::encode(v);
}

// The "existing" member of a successful answer.
util::json::Value existing(ServiceHarness &h, const std::string &dir,
                           const std::vector<std::string> &names) {
  auto r = h.post("/api/existing-files", askBody(dir, names));
  // EXPECT rather than ASSERT, since GoogleTest's fatal checks cannot be used in a function that
  // returns a value. An unparsable reply thus continues and yields an empty object.
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = util::json::parse(r.body);
  EXPECT_TRUE(v && v->contains("existing")) << r.body;
  return v ? (*v)["existing"] : util::json::Value::object();
}

// Every entry below `dir` with its size and modification time: what "nothing touched" compares.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const std::string &dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(testsupport::fsPath(dir))) {
    std::error_code ec;
    // is_regular_file() follows links, so links are excluded separately; they and folders are
    // recorded with size 0, as file_size() is meant for regular files.
    const bool file = e.is_regular_file(ec) && !e.is_symlink(ec);
    out[e.path().string()] = {file ? e.file_size(ec) : 0,
                              e.last_write_time(ec).time_since_epoch().count()};
  }
  return out;
}

} // namespace

// A name is found exactly when a download order carrying it as its file name would write the
// file found: the engine's own answer (the task's save path) makes each file.
TEST(ExistingFiles, NamesMatchWhatDownloadsWrite) {
  ServiceHarness h(0); // no workers: orders stay queued, their paths are what counts
  TempDir folder;
  const std::string dir = folder.file("music");
  ASSERT_TRUE(util::makeDirs(dir));
  // What "../outside" would name if it left the folder.
  writeFile(folder.file("outside.mp3"), "the parent's");
  // The last name takes 130 + 24 + 100 = 254 bytes in UTF-8 and 258 with ".mp3", just over the 255
  // that common filesystems allow, with three-byte characters in its middle.
  const std::vector<std::pair<std::string, std::string>> orders = {
      {"周杰伦 - 晴天", "mp3"},
      {"  padded name  ", "flac"},
      {"a/b:c*d?", "mp3"},             // forbidden characters, mapped as downloads map them
      {"../outside", "mp3"},           // one component after mapping, never the parent
      {"tab\there", "flac"},           // control characters
      {"Song.MP3", "mp3"},             // the extension is not added twice
      {"Twice.flac", "mp3"},           // another format's extension is part of the name
      {std::string(400, 'x'), "flac"}, // shortened to what the filesystem holds
      {std::string(130, 'a') + "周杰伦晴天七里香" + std::string(100, 'b'), "mp3"},
  };
  std::vector<std::string> names;
  std::map<std::string, std::string> wantFile;
  for (const auto &[name, format] : orders) {
    util::json::Value o = util::json::Value::object();
    o["url"] = "http://127.0.0.1/a";
    o["fileName"] = name;
    o["format"] = format;
    o["saveDir"] = dir;
    auto r = h.post("/api/download", util::json::encode(o));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string savePath = (*util::json::parse(r.body))["savePath"];
    // Checked before the write below, so a name that escaped the folder would stop the test
    // instead of creating a file elsewhere.
    ASSERT_EQ(testsupport::slashed(util::dirName(savePath)), dir) << savePath;
    // Each file gets its own size, 1000 plus its index, so the size in the answer tells which file
    // was found: the third has 1002 bytes.
    writeFile(savePath, std::string(1000 + names.size(), 'z'));
    names.push_back(name);
    wantFile[name] = util::baseName(savePath);
  }

  // Taken after the last write and before the question, so any difference later comes from the
  // lookup.
  const auto before = snapshot(dir);
  std::vector<std::string> asked = names;
  // Five of the extras match no file, and the repeat shares its key with the first name, so the
  // answer still has exactly names.size() members.
  asked.insert(asked.end(), {"missing", "", "   ", "..", ". .", "周杰伦 - 晴天"}); // and a repeat
  auto found = existing(h, dir, asked);
  ASSERT_EQ(found.size(), names.size()) << found.dump();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Answers are keyed by the name as it was asked, not by the file name it maps to.
    const auto &e = found[names[i]];
    EXPECT_EQ(e["file"], wantFile[names[i]]) << names[i];
    // The format is that of the file written: "Twice.flac" ordered as mp3 must come back as mp3.
    EXPECT_EQ(e["format"], orders[i].second) << names[i];
    EXPECT_EQ(e["size"], 1000 + i) << names[i];
  }
  EXPECT_EQ(snapshot(dir), before); // looked at, never touched
}

TEST(ExistingFiles, OnlyRegularAudioFilesCountAndFlacComesFirst) {
  ServiceHarness h(0);
  TempDir folder;
  const std::string dir = folder.path();
  writeFile(folder.file("both.mp3"), "m");
  // Two bytes against one in the mp3, so the size in the answer also proves which of the two was
  // read.
  writeFile(folder.file("both.flac"), "ff");
  writeFile(folder.file("wave.wav"), "w");
  writeFile(folder.file("text.mp3.txt"), "t");
  writeFile(folder.file("bare"), "b");
  // A folder with an audio extension must not pass for a song.
  ASSERT_TRUE(std::filesystem::create_directory(testsupport::fsPath(folder.file("dir.mp3"))));
  if (testsupport::kPlantedLinks) {
    // A link does not count even when it leads to a real mp3, nor does one that leads nowhere.
    // Where links cannot be made, the expected answer stays the same.
    ASSERT_TRUE(testsupport::makeLink(folder.file("both.mp3"), folder.file("link.mp3")));
    ASSERT_TRUE(testsupport::makeLink("/nonexistent", folder.file("dangling.flac")));
  }
  auto found = existing(h, dir, {"both", "wave", "text", "bare", "dir", "link", "dangling"});
  // The whole answer is compared, so an entry for any of the other six names would fail.
  EXPECT_EQ(found.dump(), R"({"both":{"file":"both.flac","format":"flac","size":2}})");
}

TEST(ExistingFiles, FoldersThatHoldNothing) {
  ServiceHarness h(0);
  TempDir folder;
  writeFile(folder.file("plain"), "not a folder");
  writeFile(folder.file("x.mp3"), "x");
  // A folder without search permission (root passes every permission check).
  const std::string locked = folder.file("locked");
  ASSERT_TRUE(std::filesystem::create_directory(testsupport::fsPath(locked)));
  // Written before the permissions go, as nothing could be created in the folder afterwards.
  writeFile(locked + "/x.mp3", "x");
  std::filesystem::permissions(testsupport::fsPath(locked), std::filesystem::perms::none);
  // The last entry is a real folder's path with a space in front. It is not trimmed, so it names
  // another, missing folder although x.mp3 exists in the real one.
  std::vector<std::string> dirs = {folder.file("missing"), folder.file("missing/deeper"),
                                   folder.file("plain"), " " + folder.path()};
  if (testsupport::permissionsBind()) {
    dirs.push_back(locked);
  }
  for (const auto &dir : dirs) {
    auto r = h.post("/api/existing-files", askBody(dir, {"x"}));
    EXPECT_EQ(r.status, 200) << dir;
    EXPECT_EQ(r.body, "{\"existing\":{}}\n") << dir;
  }
  // Given back so that the folder can be emptied and removed again.
  std::filesystem::permissions(testsupport::fsPath(locked), std::filesystem::perms::owner_all);
  EXPECT_FALSE(util::pathExists(folder.file("missing"))); // nothing made on the way

  // An empty folder is the service's default one, as for download orders.
  const std::string def = h.dir().file("Music");
  ASSERT_TRUE(util::makeDirs(def));
  writeFile(def + "/S - T.mp3", "abc");
  // Upper-case "NAMES" shows that keys match in any letter case here too.
  auto dflt = h.post("/api/existing-files", R"({"NAMES":["S - T"],"saveDir":""})");
  EXPECT_EQ(dflt.body, R"({"existing":{"S - T":{"file":"S - T.mp3","format":"mp3","size":3}}})"
                       "\n");
  EXPECT_EQ(dflt.header("Content-Type"), "application/json; charset=utf-8");
  // With no names given nothing is asked, which is an empty answer and not an error.
  EXPECT_EQ(h.post("/api/existing-files", "null").body, "{\"existing\":{}}\n");
  EXPECT_EQ(h.post("/api/existing-files", "{}").body, "{\"existing\":{}}\n");
}

TEST(ExistingFiles, RefusedRequests) {
  ServiceHarness h(0);
  TempDir folder;
  const std::string shape = R"(请求格式不正确：需要 {"saveDir": 文本, "names": [文本, ...]})";
  std::vector<std::string> many(5000, "n");
  for (std::size_t i = 0; i < many.size(); ++i) {
    // The index makes the names distinct, "n0" to "n4999", so exactly 5000 different names must
    // pass and the one added below is the first too many.
    many[i] += std::to_string(i);
  }
  ASSERT_EQ(h.post("/api/existing-files", askBody(folder.path(), many)).status, 200);
  many.emplace_back("one more");
  // The oversized body is well-formed JSON, so its length is the reason for refusal. The nested
  // brackets come to 200000 bytes, below the 1 MiB limit, so they reach the parser, which must
  // refuse them without exhausting the stack.
  struct Case {
    std::string body;
    std::string message; // "" for the parser's own text
  } cases[] = {
      {askBody(folder.path(), many), "文件名过多：一次最多 5000 个"},
      {R"({"names":["a"],"saveDir":"x)" + std::string(1 << 20, 'a') + R"("})",
       "请求过大：最多 1 MiB"},
      {R"({"names":"a"})", shape},
      {R"({"names":["a",1]})", shape},
      {R"({"names":[["a"]]})", shape},
      {R"({"names":["a"],"saveDir":5})", shape},
      {R"(["a"])", shape},
      {R"("a")", shape},
      {R"({"names":["a"],"saveDir":"/tmp\u0000/x"})", "保存目录无效"},
      {R"({"names":["a"]} trailing)", ""},
      {"{\"names\":[\"\xff\"]}", ""},
      {"", ""},
      {std::string(100000, '[') + std::string(100000, ']'), ""},
  };
  for (const auto &c : cases) {
    auto r = h.post("/api/existing-files", c.body);
    // Cut to 80 bytes, since some of these bodies would flood the failure output with up to a
    // megabyte.
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message + "\n");
    } else {
      EXPECT_FALSE(r.body.empty());
    }
  }
  auto get = h.get("/api/existing-files");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(h.get("/api/tasks").body, "[]\n"); // the service is up and nothing was queued
}

TEST(ExistingFiles, SameOriginOnly) {
  ServiceHarness h(0);
  TempDir folder;
  writeFile(folder.file("x.mp3"), "x");
  // Valid in every row, so the headers decide the status. The GET row expects 403, not the 405 a
  // plain GET gets, so the origin is checked before the method.
  const std::string body = askBody(folder.path(), {"x"});
  const std::string own = "http://" + h.host();
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"POST", {{"Origin", "https://evil.example"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", {{"Origin", "https://evil.example"}}, 403},
      {"POST", {{"Host", "evil.example:" + std::to_string(h.port())}}, 403},
      {"POST",
       {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Dest", "empty"}},
       200},
  };
  for (const auto &c : cases) {
    auto r = testsupport::request(h.port(), c.method, "/api/existing-files", body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << testing::PrintToString(c.headers);
    if (c.status == 200) {
      EXPECT_NE(r.body.find("\"x.mp3\""), std::string::npos) << r.body;
    } else {
      // The full text is compared, so a refusal reveals nothing about the folder.
      EXPECT_EQ(r.body, "仅允许本机同源请求\n");
    }
  }
}
