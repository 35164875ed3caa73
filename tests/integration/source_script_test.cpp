/*
 * Exercises the store behind /api/source-script: POST saves the user's script, GET serves that one
 * if it is on disk and otherwise a built-in file, and DELETE goes back to the built-in. The
 * built-in is found by its exact file name in the service's directory or, failing that, in the
 * working directory, so the tests plant it there under kBuiltin. A reply header tells which kind
 * was served.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/service_harness.h"
#include "util/fs.h"
#include "util/json.h"

using testsupport::ServiceHarness;

namespace {
const std::string kBuiltin = "OrvathSVIP音源v1.3.0.protected.js";
const std::string kJs = "application/javascript; charset=utf-8";
} // namespace

TEST(SourceScript, StoreServeRemove) {
  ServiceHarness h(0);
  const std::string own = "http://" + h.host();
  testsupport::writeFile(h.dir().file(kBuiltin), "builtin();");
  auto get = h.get("/api/source-script");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "builtin();");
  EXPECT_EQ(get.header("X-Yorvi-Source-Kind"), "builtin");
  EXPECT_EQ(get.header("Cache-Control"), "no-store");
  EXPECT_EQ(get.header("Content-Type"), kJs);

  // Blanks and newlines at both ends, so a service that trimmed what it stores would be caught.
  const std::string script = "\n  /* mine */ lx.send('inited');  \n";
  auto stored = h.post("/api/source-script", script, {{"Origin", own}}, kJs);
  EXPECT_EQ(stored.status, 200);
  // The path in the platform's own form, as the service writes it.
  const std::string customPath =
      util::json::encode(util::cleanPath(h.dir().file("custom-source.js")));
  // The whole text is compared, so key order and the final newline count; size is in bytes.
  EXPECT_EQ(stored.body, "{\"path\":" + customPath + ",\"size\":" + std::to_string(script.size()) +
                             ",\"success\":true}\n");
  get = h.get("/api/source-script");
  EXPECT_EQ(get.body, script); // blanks kept
  EXPECT_EQ(get.header("X-Yorvi-Source-Kind"), "custom");
  EXPECT_NE(h.get("/api/config").body.find("\"scriptPath\":" + customPath), std::string::npos);
  EXPECT_FALSE(testsupport::exists(h.dir().file("custom-source.js.tmp")));

  for (int i = 0; i < 2; ++i) { // a second remove succeeds too
    auto removed =
        testsupport::request(h.port(), "DELETE", "/api/source-script", "", {{"Origin", own}});
    EXPECT_EQ(removed.status, 200);
    // The path in the reply is that of the built-in script now in force, not of the removed file.
    EXPECT_EQ(removed.body,
              "{\"path\":" + util::json::encode(util::cleanPath(h.dir().file(kBuiltin))) +
                  ",\"success\":true}\n");
  }
  get = h.get("/api/source-script");
  EXPECT_EQ(get.body, "builtin();");
  EXPECT_EQ(get.header("X-Yorvi-Source-Kind"), "builtin");
}

TEST(SourceScript, RefusalsLeaveEverythingAsItWas) {
  ServiceHarness h(0);
  const std::string own = "http://" + h.host();
  struct Case {
    std::string method, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", " \n\t\r\n ", 400, "音源脚本内容为空"},
      {"POST", "", 400, "音源脚本内容为空"},
      {"POST", std::string(8 * 1024 * 1024 + 1, 'x'), 413, "音源脚本过大：最多 8 MiB，未保存"},
      {"PUT", "x", 405, "不支持的请求方法"},
  };
  for (const auto &c : cases) {
    auto r = testsupport::request(h.port(), c.method, "/api/source-script", c.body,
                                  {{"Origin", own}}, kJs);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.size();
    EXPECT_EQ(r.body, c.message + "\n");
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET, POST, DELETE");
    }
    // Checked after each case, so the first failure names the case that wrote the file.
    EXPECT_FALSE(testsupport::exists(h.dir().file("custom-source.js")));
  }
  auto head = testsupport::request(h.port(), "HEAD", "/api/source-script");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("Allow"), "GET, POST, DELETE");
  // A foreign page cannot replace the script.
  auto foreign = h.post("/api/source-script", "evil()", {{"Origin", "https://evil.example"}}, kJs);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(testsupport::exists(h.dir().file("custom-source.js")));
}

TEST(SourceScript, FallsBackToTheWorkingDirectory) {
  ServiceHarness h(0);
  const std::string own = "http://" + h.host();
  ASSERT_EQ(h.post("/api/source-script", "mine()", {{"Origin", own}}, kJs).status, 200);
  // The service has just accepted this upload, so answering from memory would fail the 404 check
  // below: the disk has to be looked at again.
  std::filesystem::remove(h.dir().file("custom-source.js")); // deleted outside the program
  testsupport::TempDir cwd;
  const auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the checks and
  // before cwd is removed, which some platforms refuse for a directory in use.
  std::filesystem::current_path(cwd.path());
  auto missing = h.get("/api/source-script");
  testsupport::writeFile(cwd.file(kBuiltin), "cwd();");
  auto fallback = h.get("/api/source-script");
  std::filesystem::current_path(old);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.starts_with("未找到音源脚本: ")) << missing.body;
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, "cwd();");
  EXPECT_EQ(fallback.header("X-Yorvi-Source-Kind"), "builtin");
}

// Eight bodies of 300,000 bytes, one letter each: a file mixed from two uploads would hold two
// letters and equal none of them. Which upload wins is left open.
TEST(SourceScript, ConcurrentUploadsNeverMix) {
  ServiceHarness h(0);
  const std::string own = "http://" + h.host();
  std::vector<std::string> bodies;
  for (char c : std::string("abcdefgh")) {
    bodies.push_back(std::string(300000, c));
  }
  std::vector<std::thread> uploads;
  for (const auto &b : bodies) {
    // b refers into bodies, which is filled before the first thread starts, so no reallocation
    // moves it.
    uploads.emplace_back([&h, &own, &b] {
      EXPECT_EQ(h.post("/api/source-script", b, {{"Origin", own}}, kJs).status, 200);
    });
  }
  for (auto &t : uploads) {
    t.join();
  }
  const std::string stored = h.get("/api/source-script").body;
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end());
}
