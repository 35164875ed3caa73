/*
 * Sends HTTP requests to a running service and checks status, body and headers for static files,
 * the config reply, the host and origin guard, and bodies that are too large or too deeply nested.
 * A test that needs the service builds its own ServiceHarness, so tasks and files do not carry
 * over to the next. Where a request must leave nothing behind, the task list is checked as well as
 * the status. Two tests do without the harness: one creates a server directly with the home
 * variable pointed at a temporary folder, the other parses request targets without any connection.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include "support/service_harness.h"
#include "util/fs.h"

using testsupport::ServiceHarness;

TEST(ServerRouting, StaticFilesAndIndexFallback) {
  ServiceHarness h(0);
  // An empty bodyStart matches any body, and an empty type or location skips that check. Redirect
  // targets are relative, and the query survives: "/index.html?x=1" leads to "./?x=1". Paths that
  // name no file, among them "/api/config/" with its trailing slash and the encoded "..", end at
  // the index page.
  struct Case {
    std::string path;
    int status;
    std::string bodyStart, type, location;
  } cases[] = {
      {"/", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
      {"/index.html", 301, "", "", "./"},
      {"/index.html?x=1", 301, "", "", "./?x=1"},
      {"/assets/index-CWqB5bRF.js", 200, "console.log", "text/javascript; charset=utf-8", ""},
      {"/assets/index-CRt9sIin.css", 200, "body{}", "text/css; charset=utf-8", ""},
      {"/logo.png", 200, "\x89PNG", "image/png", ""},
      {"/settings/page", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
      {"/api/config/", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
      {"/assets/../logo.png", 200, "", "", ""},
      {"/assets", 301, "", "", "assets/"},
      {"/assets/", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, "<!doctype html>", "text/html; charset=utf-8", ""},
  };
  for (const auto &c : cases) {
    // The redirect itself has to come back here; if get() followed it, the 301 rows would see the
    // status of the target page.
    auto r = h.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.path << ": " << r.body;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location"), c.location) << c.path;
    }
  }
}

TEST(ServerRouting, RepliesGoOutUncompressed) {
  // Compressing per request costs seconds for the page script and gains nothing on loopback.
  ServiceHarness h(0);
  for (const std::string path : {"/", "/assets/index-CWqB5bRF.js", "/api/config"}) {
    auto r = h.get(path, {{"Accept-Encoding", "br, gzip, deflate"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Encoding"), "") << path;
  }
  // Comparing the body shows that the bytes themselves are plain, which a missing Content-Encoding
  // header alone would not.
  EXPECT_EQ(h.get("/assets/index-CWqB5bRF.js", {{"Accept-Encoding", "br"}}).body,
            "console.log('app');");
}

TEST(ServerRouting, RangeRequestsOnStaticFiles) {
  ServiceHarness h(0);
  // The script is the 19 bytes of console.log('app'); and both ends of a range are included, so
  // 0-6 gives the 7 bytes of "console".
  auto part = h.get("/assets/index-CWqB5bRF.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-6/19");
  // Without a start, the number counts from the end: the last three bytes.
  auto tail = h.get("/assets/index-CWqB5bRF.js", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.body, "');");
  // Byte 100 lies past the end of the 19 bytes, so nothing can be served. A range that starts
  // inside the file and only ends beyond it, as the next one does, is shortened to bytes 8-18
  // instead.
  auto beyond = h.get("/assets/index-CWqB5bRF.js", {{"Range", "bytes=100-200"}});
  EXPECT_EQ(beyond.status, 416);
  auto clamped = h.get("/assets/index-CWqB5bRF.js", {{"Range", "bytes=8-9999999"}});
  EXPECT_EQ(clamped.status, 206);
  EXPECT_EQ(clamped.body, "log('app');");
  // A Range header never slices a JSON reply.
  auto cfg = h.get("/api/config", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(cfg.status, 200);
  EXPECT_TRUE(cfg.body.starts_with("{\"appName\""));
}

TEST(ServerRouting, OptionsAnswersEverywhereWithoutRunningHandlers) {
  ServiceHarness h(0);
  for (const std::string path : {"/api/download", "/api/config", "/anything"}) {
    auto r = testsupport::request(h.port(), "OPTIONS", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
  // A download that had reached its handler could have left a task behind; the empty list backs up
  // the empty replies.
  EXPECT_TRUE(h.engine().GetTasks().empty());
}

TEST(ServerConfig, ReplyShapeAndScriptPresence) {
  ServiceHarness h(0);
  // Compared byte for byte, so the order of the keys and the final newline are part of what is
  // checked. YORVI_VERSION is a string literal that the compiler joins with its neighbours.
  const std::string want = "{\"appName\":\"Brisel音乐下载器\",\"defaultDownloadDir\":\"" +
                           h.dir().file("Music") + "\",\"hasScript\":false,\"scriptPath\":\"" +
                           h.dir().file("OrvathSVIP音源v1.3.0.protected.js") +
                           "\",\"version\":\"" YORVI_VERSION "\"}\n";
  auto get = h.get("/api/config");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get.body, want);
  EXPECT_EQ(h.post("/api/config", "{}").body, want); // any method

  // The file appears only after the service has started and has already answered with hasScript
  // false, so its presence must be looked up per request and not remembered.
  testsupport::writeFile(h.dir().file("OrvathSVIP音源v1.3.0.protected.js"), "script");
  EXPECT_NE(h.get("/api/config").body.find("\"hasScript\":true"), std::string::npos);
}

TEST(ServerConfig, NewServerCreatesTheDefaultFolderUnderHome) {
  testsupport::TempDir home;
  using testsupport::slashed;
  EXPECT_EQ(slashed(server::defaultDownloadDir(home.path().c_str())),
            slashed(home.path()) + "/Music/YorViMusic");
  const char *old = std::getenv(testsupport::kHomeVariable);
  // Copied before setEnv, because changing the variable may invalidate the pointer that getenv
  // returned.
  const std::string saved = old != nullptr ? old : "";
  testsupport::setEnv(testsupport::kHomeVariable, home.path());
  downloader::Engine engine(0);
  // The variable must already point at the temporary folder here, since creating the server makes
  // the download folder; otherwise the real home would get one. It is put back straight
  // afterwards, before the checks.
  auto s = server::NewServer(engine, nullptr, "x/OrvathSVIP音源v1.3.0.protected.js");
  testsupport::setEnv(testsupport::kHomeVariable, saved);
  EXPECT_TRUE(util::pathExists(home.path() + "/Music/YorViMusic"));
  // The custom script's path is derived from the bundled one: same folder "x", fixed file name.
  EXPECT_EQ(slashed(s->customScriptPath()), "x/custom-source.js");
  EXPECT_EQ(slashed(s->bundledScriptPath()), "x/OrvathSVIP音源v1.3.0.protected.js");
}

TEST(ServerGuard, HostAndOriginChecks) {
  ServiceHarness h(0);
  const std::string own = "http://" + h.host();
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/tasks", {{"Host", "evil.example:" + std::to_string(h.port())}}, 403},
      {"GET", "/api/tasks", {{"Host", "127.0.0.1:1"}}, 403},
      {"GET", "/api/tasks", {{"Host", "localhost:" + std::to_string(h.port())}}, 200},
      {"GET", "/api/tasks", {{"Host", "[::1]:" + std::to_string(h.port())}}, 200},
      {"GET", "/", {{"Host", "evil.example"}}, 200}, // the page itself is not guarded
      {"POST", "/api/cancel-task", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/api/cancel-task", {{"Origin", "null"}}, 403},
      {"POST", "/api/cancel-task", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/cancel-task", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", "/api/download", {{"Origin", "http://localhost:1"}}, 403},
      {"POST", "/api/retry-task", {{"Origin", "https://evil.example"}}, 403},
      {"POST", "/api/retry-task", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/retry-task", {{"Origin", own}}, 200},
      {"GET", "/api/tasks", {{"Origin", "https://evil.example"}}, 200}, // reads: CORS blocks
  };
  for (const auto &c : cases) {
    // Every row sends the same body. No task has the id "none", so the cancel and retry requests
    // that pass the guard answer 200 without changing anything.
    auto r = testsupport::request(h.port(), c.method, c.path, R"({"id":"none"})", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " "
                                  << testing::PrintToString(c.headers);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "仅允许本机同源请求\n");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_TRUE(h.engine().GetTasks().empty());
}

TEST(ServerReplies, ErrorReplyHeadersAndBodyLimitClosesConnection) {
  ServiceHarness h(0);
  auto r = h.post("/api/cancel-task", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "缺少任务 id\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // The length counts bytes, not characters: four Chinese characters of 3 bytes each, a space,
  // "id" and the newline make 16.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

  // A body of 9 MiB is cut at 8 MiB: the parser refuses it, and the service stays up.
  std::string big = "{\"url\":\"http://a/\",\"fileName\":\"" + std::string(9 << 20, 'a') + "\"}";
  // The cut falls inside the long run of "a", so the JSON string is never closed. That is why the
  // reply is the parser's 400 and no task is queued.
  auto cut = h.post("/api/download", big);
  EXPECT_EQ(cut.status, 400);
  EXPECT_TRUE(h.engine().GetTasks().empty());
  EXPECT_EQ(h.get("/api/tasks").body, "[]\n");
}

TEST(ServerQuery, ParamsDecodeLikeFormValues) {
  // The first pair that decodes wins. A key that is absent, has no value or sits in a pair with a
  // raw ";" gives "", so param() alone cannot tell these apart.
  struct Case {
    std::string target, key, want;
  } cases[] = {
      {"/x?keyword=a+b", "keyword", "a b"},
      {"/x?keyword=%E6%99%B4%2B1", "keyword", "晴+1"},
      {"/x?a=1&keyword=first&keyword=second", "keyword", "first"},
      {"/x?keyword=%zz&keyword=ok", "keyword", "ok"}, // a bad escape drops that pair
      {"/x?keyword=a;b", "keyword", ""},
      {"/x?keyword", "keyword", ""},
      {"/x", "keyword", ""},
  };
  for (const auto &c : cases) {
    const server::Request req("GET", c.target);
    EXPECT_EQ(req.param(c.key), c.want) << c.target;
  }
}

TEST(ServerReplies, DeeplyNestedBodiesAreRefusedByEveryJsonRoute) {
  ServiceHarness h(0);
  // With the service's own origin the requests get past the guard, so the 400 below comes from
  // reading the body and is not a 403.
  const httplib::Headers own{{"Origin", "http://" + h.host()}};
  // The brackets balance and the url is usable, so depth is what is wrong with this body. A parser
  // that recursed without a limit would go 100000 calls deep and could exhaust the stack, taking
  // the service down.
  const std::string deep = "{\"title\":" + std::string(100000, '[') + std::string(100000, ']') +
                           ",\"url\":\"http://127.0.0.1/a.mp3\"}";
  for (const std::string path :
       {"/api/download", "/api/cancel-task", "/api/open-folder", "/api/probe-audio",
        "/api/concurrency", "/api/source-request", "/api/existing-files"}) {
    auto r = h.post(path, deep, own);
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
  }
  EXPECT_EQ(h.get("/api/tasks").body, "[]\n"); // nothing was queued, the service is up
}
