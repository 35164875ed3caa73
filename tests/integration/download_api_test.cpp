/*
 * Sends orders to the download, task list, cancel and retry endpoints over HTTP, then compares the
 * replies with the engine's own records from GetTasks(). Tests build their own harness, so tasks
 * never carry over between them. With no workers running an order stays "pending", which makes the
 * counts and states below predictable. The last test limits the queue, fills it step by step, and
 * starts a worker only at its end to make room.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "downloader/types.h"
#include "server/task_json.h"
#include "support/platform.h"
#include "support/service_harness.h"
#include "util/json.h"

using testsupport::ServiceHarness;

// Engines without workers keep orders queued, so the records show exactly what was queued.
TEST(DownloadAPI, ValidationTable) {
  // Key names match in any letter case and mp3 is the default format. Without a fileName the name
  // is built from singer and title: "S" and "T" give "S - T", either one alone gives just itself,
  // and blanks around it go, so " T " becomes "T.mp3".
  struct Case {
    std::string body;
    int status;
    std::string message; // error text, or the expected file path suffix on success
  } cases[] = {
      {R"({"url":"  https://127.0.0.1/a.mp3  ","title":"T","singer":"S"})", 200, "/S - T.mp3"},
      {R"({"url":"https://127.0.0.1/a","title":" T "})", 200, "/T.mp3"},
      {R"({"url":"https://127.0.0.1/a","singer":"S"})", 200, "/S.mp3"},
      {R"({"URL":"https://127.0.0.1/a","FileName":"x","Format":" FLAC "})", 200, "/x.flac"},
      {R"({"url":"https://127.0.0.1/a"})", 400, "缺少有效文件名（fileName 或 title / singer）"},
      {R"({"url":"https://127.0.0.1/a","fileName":" . . "})", 400,
       "缺少有效文件名（fileName 或 title / singer）"},
      {R"({"url":"https://127.0.0.1/a","fileName":"x","format":"m4a"})", 400,
       "不支持的音频格式，仅支持 mp3 / flac"},
      {R"({"url":"ftp://127.0.0.1/a","fileName":"x"})", 400,
       "音频直链格式不正确，仅支持 http/https"},
      {R"({"url":"https://","fileName":"x"})", 400, "音频直链格式不正确，仅支持 http/https"},
      // An empty authority: lenient parsers would take "127.0.0.1" from the path.
      {R"({"url":"https:///127.0.0.1/a.mp3","fileName":"x"})", 400,
       "音频直链格式不正确，仅支持 http/https"},
      {R"({"url":"http://u@:8080/a","fileName":"x"})", 400,
       "音频直链格式不正确，仅支持 http/https"},
      {R"({"url":"no scheme","fileName":"x"})", 400, "音频直链格式不正确，仅支持 http/https"},
      {R"({"url":"   ","fileName":"x"})", 400, "缺少音频直链 url"},
      {R"({"fileName":"x"})", 400, "缺少音频直链 url"},
      {"null", 400, "缺少音频直链 url"},
      {R"({"url":5})", 400, ""},
      {R"({"url":"https://a/","embedCover":"yes"})", 400, ""},
      {R"([1,2])", 400, ""},
      {R"({"url":"https://a/"} trailing)", 400, ""},
      {"", 400, ""},
      {"{\"url\":\"https://a/\",\"fileName\":\"\xff\"}", 400, ""},
  };
  for (const auto &c : cases) {
    // A fresh service for each row, so the task counts of 1 and 0 below speak of this row's order
    // alone.
    ServiceHarness h(0);
    auto r = h.post("/api/download", c.body);
    // Must stop the test on a mismatch: the success branch reads members that an error text does
    // not have.
    ASSERT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 200) {
      auto v = util::json::parse(r.body);
      ASSERT_TRUE(v);
      // The folder differs from run to run, so just the end is compared. The leading slash in the
      // expected text pins the whole file name: "/S - T.mp3" ends with "T.mp3" but not with
      // "/T.mp3".
      EXPECT_TRUE(testsupport::slashed((*v)["savePath"].get<std::string>()).ends_with(c.message))
          << r.body;
      EXPECT_EQ((*v)["status"], "pending");
      EXPECT_EQ(h.engine().GetTasks().size(), 1u);
    } else {
      // An empty message marks a body refused while decoding; its wording is left open and it just
      // has to say something.
      if (!c.message.empty()) {
        EXPECT_EQ(r.body, c.message + "\n") << c.body;
      } else {
        EXPECT_FALSE(r.body.empty());
      }
      EXPECT_TRUE(h.engine().GetTasks().empty()) << c.body; // no trace
    }
  }
}

TEST(DownloadAPI, SaveFolderDefaultsAndGetWithoutBody) {
  ServiceHarness h(0);
  // A reply that does not parse is returned as it is, so a refused order shows its error text in
  // the failed comparison.
  auto savePath = [](const testsupport::Reply &r) {
    auto v = util::json::parse(r.body);
    return v ? testsupport::slashed((*v)["savePath"].get<std::string>()) : r.body;
  };
  auto def = h.post("/api/download", R"({"url":"http://127.0.0.1/a","fileName":"x"})");
  // No saveDir at all means the service's default folder, here "Music" below the harness's
  // directory.
  EXPECT_EQ(savePath(def), h.dir().file("Music") + "/x.mp3");
  auto blank =
      h.post("/api/download", R"({"url":"http://127.0.0.1/a","fileName":"y","saveDir":" "})");
  // A single space is not an empty saveDir: it is kept untrimmed as a relative folder name, so the
  // path starts with that space.
  EXPECT_EQ(savePath(blank), " /y.mp3");
  auto get = h.get("/api/download");
  // GET reaches the decoder and fails on its empty body, unlike /api/retry-task, which answers GET
  // with 405.
  EXPECT_EQ(get.status, 400);
  EXPECT_FALSE(get.body.empty());
}

TEST(DownloadAPI, TasksAndCancel) {
  ServiceHarness h(0);
  EXPECT_EQ(h.get("/api/tasks").body, "[]\n");
  auto made = util::json::parse(
      h.post("/api/download", R"({"url":"http://127.0.0.1/a","fileName":"x"})").body);
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  EXPECT_EQ(h.post("/api/cancel-task", R"({"id":"   "})").body, "缺少任务 id\n");
  EXPECT_EQ(h.post("/api/cancel-task", "").status, 400);
  // An unknown id is a normal answer with success false, not an error; a blank id or an empty body
  // is a bad request.
  EXPECT_EQ(h.post("/api/cancel-task", R"({"id":"unknown"})").body, "{\"success\":false}\n");
  // The id is trimmed before the lookup, so the padded form still finds the task.
  EXPECT_EQ(h.post("/api/cancel-task", "{\"id\":\" " + id + " \"}").body, "{\"success\":true}\n");
  // The task is already cancelled, so a second cancel changes nothing and says false.
  EXPECT_EQ(h.post("/api/cancel-task", "{\"id\":\"" + id + "\"}").body, "{\"success\":false}\n");
  auto list = util::json::parse(h.get("/api/tasks").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Cancelling keeps the record: its status becomes "paused", the speed text says it was
  // cancelled, and no errorMsg is set because this is not a failure.
  EXPECT_EQ((*list)[0]["status"], "paused");
  EXPECT_EQ((*list)[0]["speed"], "已取消");
  EXPECT_FALSE((*list)[0].contains("errorMsg"));
  // The list's own writer gives the general encoder's text of the engine's records, with
  // names that need escaping and a second task in whatever state it is.
  h.post("/api/download",
         R"({"url":"http://127.0.0.1/b","title":"<a\"&\u2028周>","fileName":"y"})");
  std::string expected = "[";
  for (const auto &t : h.engine().GetTasks()) {
    // The size is 1 while only "[" is there, so the comma starts with the second task. The text
    // can be compared with a later request because no worker changes the tasks in between.
    expected += (expected.size() > 1 ? "," : "") + util::json::encode(server::taskToJSON(t));
  }
  EXPECT_EQ(h.get("/api/tasks").body, expected + "]\n");
}

TEST(DownloadAPI, RetryTask) {
  ServiceHarness h(0);
  auto made = util::json::parse(
      h.post("/api/download", R"({"url":"http://127.0.0.1/a","fileName":"x"})").body);
  ASSERT_TRUE(made);
  const std::string id = (*made)["id"];
  // Pending: nothing to retry yet; once cancelled it goes back to "pending".
  EXPECT_EQ(h.post("/api/retry-task", "{\"id\":\"" + id + "\"}").body, "{\"success\":false}\n");
  EXPECT_EQ(h.post("/api/cancel-task", "{\"id\":\"" + id + "\"}").body, "{\"success\":true}\n");
  EXPECT_EQ(h.post("/api/retry-task", "{\"id\":\" " + id + " \"}").body, "{\"success\":true}\n");
  auto list = util::json::parse(h.get("/api/tasks").body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Retrying reuses the record: still one task with the same id, its speed text reset from the
  // cancelled note to "0 KB/s".
  EXPECT_EQ((*list)[0]["id"], id);
  EXPECT_EQ((*list)[0]["status"], "pending");
  EXPECT_EQ((*list)[0]["speed"], "0 KB/s");

  EXPECT_EQ(h.post("/api/retry-task", R"({"id":"unknown"})").body, "{\"success\":false}\n");
  EXPECT_EQ(h.post("/api/retry-task", R"({"id":" "})").body, "缺少任务 id\n");
  EXPECT_EQ(h.post("/api/retry-task", "").status, 400);
  auto get = h.get("/api/retry-task");
  // The method is checked before the body, and the Allow header names the one that works.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
}

// A full queue: orders wait for room one at a time as the page sends them, a client that
// hangs up takes its waiting order back, and one more than may wait is refused at once.
TEST(DownloadAPI, FullQueueWaitsRefusesAndForgetsAbandonedOrders) {
  using namespace std::chrono_literals;
  downloader::EngineOptions options;
  // One order fits the queue and two may wait for room, so "queued", "w" and "leaves" are taken in
  // and the fourth is refused.
  options.queueCapacity = 1;
  options.maxWaiting = 2;
  ServiceHarness h(0, options);
  auto body = [&h](const std::string &name) {
    return "{\"url\":\"http://127.0.0.1:1/a\",\"fileName\":\"" + name + "\",\"saveDir\":\"" +
           h.dir().path() + "\"}";
  };
  auto tasks = [&h] { return h.engine().GetTasks().size(); };
  // Polls for about 5 seconds (500 steps of 10 ms) and asks once more at the end, so a change
  // during the last sleep still counts.
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  };
  ASSERT_EQ(h.post("/api/download", body("queued")).status, 200);
  // This request does not return until there is room, so it needs a thread of its own. The waiting
  // order already counts in GetTasks(), hence 2 in the next check, which also fixes the order of
  // arrival.
  auto waiting = std::async(std::launch::async, [&] { return h.post("/api/download", body("w")); });
  ASSERT_TRUE(waitFor([&] { return tasks() == 2; }));

  // A client that sends its order and hangs up while it waits.
  auto leaving = std::make_unique<testsupport::LoopbackClient>(h.port());
  ASSERT_TRUE(leaving->connected());
  const std::string b = body("leaves");
  const std::string raw =
      "POST /api/download HTTP/1.1\r\nHost: " + h.host() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
      "\r\n\r\n" + b;
  ASSERT_TRUE(leaving->send(raw));
  ASSERT_TRUE(waitFor([&] { return tasks() == 3; }));

  const auto start = std::chrono::steady_clock::now();
  auto refused = h.post("/api/download", body("refused"));
  // An order that had joined the waiting ones would still hang here, as nothing makes room yet.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "下载队列已满，请稍后再试\n");
  EXPECT_EQ(tasks(), 3u);

  leaving.reset();
  EXPECT_TRUE(waitFor([&] { return tasks() == 2; })); // the abandoned order is gone
  // The abandoned order freed a waiting place, not a place in the queue, so "w" must still be
  // waiting.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  h.engine().setMaxConcurrent(1); // a worker takes the queued order: room for the waiting one
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, 200);
  for (const auto &t : h.engine().GetTasks()) {
    EXPECT_FALSE(t.SavePath.ends_with("leaves.mp3") || t.SavePath.ends_with("refused.mp3"));
  }
}
