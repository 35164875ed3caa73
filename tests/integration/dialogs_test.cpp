// The picker and opener endpoints with the desktop replaced by a recorder; the real desktop
// backends are driven under Xvfb and a private session bus by tests/e2e/desktop_test.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "os/sync.h"
#include "support/service_harness.h"
#include "util/json.h"

using testsupport::ServiceHarness;

namespace {

// Stands in for the desktop: the three actions append one line per call to calls, and pickFolder
// answers with whatever pick holds. The lambdas capture this, so a recorder must stay where it is,
// alive, while the service may still call them.
struct Recorder {
  os::Mutex mu;
  std::vector<std::string> calls;
  util::Result<std::string> pick = std::string(); // under mu

  server::DesktopActions actions() {
    return {
        .pickFolder =
            [this](const std::string &title) {
              add("pick " + title);
              // add() takes mu itself, so it has to finish before this scope locks mu for reading
              // pick; locking a non-recursive mutex twice in one thread would deadlock.
              std::lock_guard lock(mu);
              return pick;
            },
        .openFolder = [this](const std::string &p) { add("open " + testsupport::slashed(p)); },
        .showItem = [this](const std::string &p) { add("show " + testsupport::slashed(p)); },
    };
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Swaps the list for an empty one under the lock, so a check sees just the calls made since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

} // namespace

TEST(SelectDir, AnswersWhatThePickerChose) {
  ServiceHarness h(0);
  Recorder rec;
  h.service().useDesktop(rec.actions());
  struct Case {
    util::Result<std::string> picked;
    std::string body;
  } cases[] = {
      {std::string("/home/u/音乐 下载"), "{\"selectedDir\":\"/home/u/音乐 下载\"}\n"},
      {std::string(" /x "), "{\"selectedDir\":\" /x \"}\n"}, // not trimmed
      {std::string(""), "{\"selectedDir\":\"\"}\n"},         // cancelled
      {std::string(" \t"), "{\"selectedDir\":\"\"}\n"},
      {util::fail("no desktop portal: boom"), "{\"selectedDir\":\"\"}\n"},
  };
  for (const auto &c : cases) {
    {
      // pickFolder reads pick while the service handles a request, so the next answer is set under
      // the same mutex.
      std::lock_guard lock(rec.mu);
      rec.pick = c.picked;
    }
    // Capture spans a single request, so the log text compared below belongs to this case alone.
    testing::internal::CaptureStderr();
    auto r = h.post("/api/select-dir", "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"pick 请选择音乐保存目录"});
    // Compares two booleans: the log line must be there exactly when picked is a failure. A
    // cancelled dialog and a failed one give the same empty selectedDir, so the log is what tells
    // them apart.
    EXPECT_EQ(log.find("选择目录异常: no desktop portal: boom") != std::string::npos, !c.picked)
        << log;
  }
  EXPECT_EQ(h.get("/api/select-dir").status, 200); // any method
  rec.take();
}

TEST(OpenFolder, OpensFoldersAndShowsFiles) {
  ServiceHarness h(0);
  Recorder rec;
  h.service().useDesktop(rec.actions());
  const std::string d = h.dir().path();
  std::filesystem::create_directories(d + "/Music/sub dir");
  testsupport::writeFile(d + "/Music/-x 晴天.mp3", "x");
  auto open = [&](const std::string &body) { return h.post("/api/open-folder", body); };
  struct Case {
    // call is the exact entry the recorder must hold. A folder is opened and a file is shown, both
    // by their tidied path; a path naming nothing falls back to its parent, so
    // "/new/deeper/song.mp3" opens "/new/deeper".
    std::string path, call;
  } cases[] = {
      {"", "open " + testsupport::slashed(h.service().defaultDir())},
      {d + "/Music/sub dir/", "open " + d + "/Music/sub dir"},
      {d + "//Music/./sub dir/../-x 晴天.mp3", "show " + d + "/Music/-x 晴天.mp3"},
      {d + "/new/deeper/song.mp3", "open " + d + "/new/deeper"},
      {d + "/Music/line\nbreak", "open " + d + "/Music"},
      {d + "/Music/\xff\xfe.mp3", "open " + d + "/Music"},
  };
  for (const auto &c : cases) {
    // The sixth path holds bytes that are not valid UTF-8, so the encoder must not fail on them
    // either.
    auto r = open(util::json::encode(util::json::Value{{"path", c.path}}));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, "{\"success\":true}\n");
    // The whole list is compared, so a missing call fails as well as a second one.
    EXPECT_EQ(rec.take(), std::vector<std::string>{c.call}) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(d + "/new/deeper")); // the missing parent is made

  // Only a body that is not JSON fails, with the decoder's words, and nothing is started.
  for (const char *bad : {"", "not json", "{\"path\":3}"}) {
    auto r = open(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_TRUE(rec.take().empty());
}

TEST(Dialogs, ForeignPagesAreRefused) {
  ServiceHarness h(0);
  Recorder rec;
  h.service().useDesktop(rec.actions());
  const std::string own = "http://" + h.host();
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/select-dir", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/select-dir", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/select-dir", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/open-folder", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"GET", "/api/select-dir", {{"Host", "evil.example:" + std::to_string(h.port())}}, 403},
      // Our own page's pictures and frames carry no Origin; only its scripts may call.
      {"GET",
       "/api/select-dir",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Dest", "image"}},
       403},
      {"GET", "/api/open-folder", {{"Sec-Fetch-Dest", "iframe"}}, 403},
      {"GET", "/api/select-dir", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", "/api/select-dir", {{"Origin", own}, {"Sec-Fetch-Dest", "empty"}}, 200},
      {"POST", "/api/open-folder", {{"Origin", own}}, 200},
  };
  for (const auto &c : cases) {
    // The same valid body goes with each request, so a refusal can come from the headers alone.
    auto r = testsupport::request(h.port(), c.method, c.path, "{\"path\":\"\"}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "仅允许本机同源请求\n");
    }
  }
  // Of the ten rows three expect 200, and each of those reaches the desktop once. A total of 3
  // therefore shows that the seven refused requests started nothing.
  EXPECT_EQ(rec.take().size(), 3u);
}
