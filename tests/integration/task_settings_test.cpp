/*
 * Checks the HTTP endpoints that read and change the number of simultaneous downloads and that
 * clear completed tasks from the list. Each test starts its own ServiceHarness; the tests that
 * need tasks place orders through POST /api/download and poll /api/tasks until the statuses they
 * need appear. HoldingServer supplies the audio and keeps a download open until the test releases
 * its name, so the test decides which orders are running at a given moment. A held download ends
 * only on release, when the client leaves, or when the hold loop reaches its own limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "os/stop.h"
#include "support/service_harness.h"
#include "support/test_http_server.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::ServiceHarness;

namespace {

const std::string kMp3 = testsupport::fakeMp3(20000);

// Audio that streams its first bytes and then holds each download, by name, until the test
// lets it go (or the client leaves).
class HoldingServer {
public:
  HoldingServer() {
    // All names are entered before the server starts. Handlers run on server threads and use at(),
    // which never inserts, so the maps keep their shape and only the atomic flags change.
    for (const char *name : {"a", "b", "c", "d"}) {
      started_[name] = false;
      released_[name] = false;
    }
    // The pattern takes any single word character, but only a to d have flags: at() throws
    // std::out_of_range for another name.
    server_.http().Get(R"(/hold/(\w))", [this](const httplib::Request &req,
                                               httplib::Response &res) {
      const std::string name = req.matches[1].str();
      started_.at(name) = true;
      res.set_content_provider(
          kMp3.size(), "audio/mpeg", [this, name](size_t offset, size_t, httplib::DataSink &sink) {
            // The call at offset 0 does not wait, so the client gets its first bytes and the task
            // shows as downloading. The wait applies to the rest and lasts at most 1000 naps of 10
            // ms, about 10 s.
            if (offset > 0) {
              for (int i = 0; i < 1000 && !released_.at(name) && sink.is_writable(); ++i) {
                std::this_thread::sleep_for(10ms);
              }
            }
            // The body goes out in two pieces: 4096 bytes, then the remaining 20000 - 4096 =
            // 15904.
            const size_t n = offset == 0 ? 4096 : kMp3.size() - offset;
            return sink.write(kMp3.data() + offset, n);
          });
    });
    server_.http().Get("/song.mp3", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(kMp3, "audio/mpeg");
    });
    server_.start();
  }
  // Runs before the members are destroyed, so a handler still napping in its hold loop ends soon
  // and does not delay the server's stop.
  ~HoldingServer() { releaseAll(); }
  std::string url(const std::string &path) const { return server_.url(path); }
  bool started(const std::string &name) const { return started_.at(name); }
  void release(const std::string &name) { released_.at(name) = true; }
  void releaseAll() {
    for (auto &[name, flag] : released_) {
      flag = true;
    }
  }

private:
  std::map<std::string, std::atomic<bool>> started_;
  std::map<std::string, std::atomic<bool>> released_;
  // Declared last, so it is destroyed first, while the flags its handlers read still exist.
  testsupport::TestHttpServer server_;
};

struct NoTags final : downloader::Tagger {
  std::string tagFile(const downloader::DownloadRequest &, const std::string &,
                      os::StopToken) override {
    return {};
  }
};

downloader::EngineOptions noTags() {
  downloader::EngineOptions o;
  o.tagger = std::make_shared<NoTags>();
  return o;
}

// Tests the predicate before looking at the clock, so a condition that already holds succeeds
// whatever the limit.
template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Joins the JSON by hand without escaping, so url, name and folder must hold no quotes or
// backslashes. A reply that is not JSON fails the test and gives an empty id.
std::string download(ServiceHarness &h, const std::string &url, const std::string &name) {
  auto reply = h.post("/api/download", R"({"url":")" + url + R"(","fileName":")" + name +
                                           R"(","saveDir":")" + h.dir().path() + R"("})");
  auto v = util::json::parse(reply.body);
  EXPECT_TRUE(v) << reply.body;
  return v ? (*v)["id"].get<std::string>() : "";
}

std::map<std::string, std::string> statuses(ServiceHarness &h) {
  std::map<std::string, std::string> out;
  auto v = util::json::parse(h.get("/api/tasks").body);
  for (const auto &t : *v) {
    out[t["id"]] = t["status"];
  }
  return out;
}

// An id that is not listed gives an empty string, which equals none of the statuses waited for, so
// a polling loop just goes on.
std::string status(ServiceHarness &h, const std::string &id) {
  auto all = statuses(h);
  return all.contains(id) ? all[id] : "";
}

} // namespace

TEST(Concurrency, RequestRules) {
  ServiceHarness h(3);
  const std::string own = "http://" + h.host();
  EXPECT_EQ(h.get("/api/concurrency").body, "{\"maxConcurrent\":3}\n");
  // The cases share one service and run in order: 5 and then 1 are accepted, and the ten refusals
  // after them must leave the limit at 1.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"maxConcurrent":5})", 200, "{\"maxConcurrent\":5}\n"},
      {R"({"maxConcurrent":1})", 200, "{\"maxConcurrent\":1}\n"},
      {R"({"maxConcurrent":0})", 400, ""},
      {R"({"maxConcurrent":6})", 400, ""},
      {R"({"maxConcurrent":-2})", 400, ""},
      {R"({"maxConcurrent":2.5})", 400, ""},
      {R"({"maxConcurrent":"2"})", 400, ""},
      {R"({"maxConcurrent":null})", 400, ""},
      {R"({"maxConcurrent":2} x)", 400, ""},
      {"{}", 400, ""},
      {"[2]", 400, ""},
      {"", 400, ""},
  };
  for (const auto &c : cases) {
    auto reply = h.post("/api/concurrency", c.body, {{"Origin", own}});
    EXPECT_EQ(reply.status, c.status) << c.body;
    // All refusals share one message, so the reply column is read only for rows with status 200.
    EXPECT_EQ(reply.body, c.status == 200 ? c.reply : "并发数须为 1 到 5 的整数\n") << c.body;
  }
  EXPECT_EQ(h.engine().maxConcurrent(), 1); // the last valid value
  // 4 is a valid limit, so here only the foreign Origin, and below only the PUT method, can be the
  // reason for the refusal.
  EXPECT_EQ(
      h.post("/api/concurrency", R"({"maxConcurrent":4})", {{"Origin", "http://evil.example"}})
          .status,
      403);
  EXPECT_EQ(
      testsupport::request(h.port(), "PUT", "/api/concurrency", R"({"maxConcurrent":4})").status,
      405);
  EXPECT_EQ(h.get("/api/concurrency").body, "{\"maxConcurrent\":1}\n");
}

TEST(Concurrency, LimitGatesWhichOrdersRun) {
  HoldingServer audio;
  ServiceHarness h(1, noTags());
  const std::string a = download(h, audio.url("/hold/a"), "a");
  const std::string b = download(h, audio.url("/hold/b"), "b");
  ASSERT_TRUE(waitFor([&] { return audio.started("a"); }));
  // Something that must not happen cannot be waited for, so this gives the engine 200 ms in which
  // it could wrongly start b.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(audio.started("b"));
  EXPECT_EQ(status(h, b), "pending");

  // Raising the limit starts the queued order at once.
  EXPECT_EQ(h.post("/api/concurrency", R"({"maxConcurrent":2})").body, "{\"maxConcurrent\":2}\n");
  ASSERT_TRUE(waitFor([&] { return audio.started("b"); }, 2s));
  EXPECT_EQ(status(h, b), "downloading");

  // Lowering it lets both finish; the next order waits until fewer than one runs.
  const std::string c = download(h, audio.url("/hold/c"), "c");
  h.post("/api/concurrency", R"({"maxConcurrent":1})");
  audio.release("a");
  ASSERT_TRUE(waitFor([&] { return status(h, a) == "completed"; }));
  std::this_thread::sleep_for(200ms);
  // b still runs, and one running task is not fewer than the limit of 1. Under the earlier limit
  // of 2, c would have started by now.
  EXPECT_FALSE(audio.started("c"));
  EXPECT_EQ(status(h, c), "pending");
  audio.release("b");
  ASSERT_TRUE(waitFor([&] { return audio.started("c"); }));
  audio.release("c");
  EXPECT_TRUE(waitFor([&] { return status(h, c) == "completed"; }));
}

TEST(ClearTasks, DropsOnlyCompletedTasks) {
  HoldingServer audio;
  ServiceHarness h(1, noTags());
  const std::string own = "http://" + h.host();
  // With one place, orders run in the order they were placed: the first two end by themselves, the
  // third holds the place and the last two stay queued. Once the third shows "downloading", the
  // first two have therefore already ended.
  const std::string failed = download(h, audio.url("/missing"), "e");
  const std::string done = download(h, audio.url("/song.mp3"), "s");
  const std::string running = download(h, audio.url("/hold/b"), "b");
  const std::string pending = download(h, audio.url("/hold/c"), "c");
  const std::string paused = download(h, audio.url("/hold/d"), "d");
  ASSERT_TRUE(waitFor([&] { return status(h, running) == "downloading"; }));
  ASSERT_EQ(h.post("/api/cancel-task", R"({"id":")" + paused + R"("})").body,
            "{\"success\":true}\n");
  EXPECT_EQ(status(h, failed), "error");
  EXPECT_EQ(status(h, done), "completed");

  EXPECT_EQ(h.get("/api/clear-tasks").status, 405);
  EXPECT_EQ(h.post("/api/clear-tasks", "", {{"Origin", "http://evil.example"}}).status, 403);
  // The 405 and the 403 must have removed nothing, so all five tasks are still listed.
  EXPECT_EQ(statuses(h).size(), 5u);
  EXPECT_EQ(h.post("/api/clear-tasks", "", {{"Origin", own}}).body, "{\"removed\":1}\n");
  std::set<std::string> left;
  for (const auto &[id, s] : statuses(h)) {
    left.insert(id);
  }
  EXPECT_EQ(left, (std::set<std::string>{failed, running, pending, paused}));
  // A request without any Origin is accepted, unlike one with a foreign Origin. It removes
  // nothing, because b is still held and no other task has completed since.
  EXPECT_EQ(h.post("/api/clear-tasks", "").body, "{\"removed\":0}\n");
  // h is destroyed before audio, so without this the held download would still be open while the
  // service goes down.
  audio.releaseAll();
}
