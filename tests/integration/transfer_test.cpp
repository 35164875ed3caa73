/*
 * Runs downloader::Engine against local HTTP servers and checks what becomes of each order: its
 * status, message and counters, the files left on disk and the requests sent. AudioServer offers
 * fixed good and bad answers, while FlakyServer plays a plan of faults, one per request, and
 * records the range headers it receives. The usual path is Enqueue, then finish, which polls the
 * task list until the task has ended, and only then a look at the files. Options from fastTicks
 * shorten the engine's timers and switch tagging off, so the saved bytes can be compared with
 * those sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include "downloader/engine.h"
#include "downloader/id3v23.h"
#include "downloader/tagging.h"
#include "os/files.h"
#include "os/stop.h"
#include "server/task_json.h"
#include "server/task_list.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "util/fs.h"
#include "util/json.h"

using namespace std::chrono_literals;
using downloader::DownloadRequest;
using downloader::TaskInfo;
using testsupport::TempDir;
using testsupport::TestHttpServer;

namespace {

// At namespace scope, so route handlers can use both files without capturing them and the pointers
// given to a sink stay valid for the whole transfer.
const std::string kMp3 = testsupport::fakeMp3(300000);
const std::string kFlac = testsupport::fakeFlac(200000);

// The audio server used by every transfer test.
class AudioServer {
public:
  AudioServer() {
    auto &h = server_.http();
    h.Get("/song.mp3", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(kMp3, "audio/mpeg");
    });
    h.Get("/song.flac", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(kFlac, "audio/flac");
    });
    h.Get("/partial.mp3", [](const httplib::Request &, httplib::Response &res) {
      // Announces 1000 of 5000 bytes although no range was asked for. The bytes are good audio, so
      // only the status and the header show that the file is not whole.
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-999/5000");
      res.set_content(kMp3.substr(0, 1000), "audio/mpeg");
    });
    h.Get("/whole206.mp3", [](const httplib::Request &, httplib::Response &res) {
      res.status = 206;
      // The range runs from 0 to size - 1 of size, which is the entire file, so this 206 is as
      // good as a 200.
      res.set_header("Content-Range", "bytes 0-" + std::to_string(kMp3.size() - 1) + "/" +
                                          std::to_string(kMp3.size()));
      res.set_content(kMp3, "audio/mpeg");
    });
    h.Get("/open206.mp3", [](const httplib::Request &, httplib::Response &res) {
      res.status = 206;
      // The star leaves the total unknown, so nothing shows that these 1000 bytes are the whole
      // file. OutcomesTable expects the same refusal as for a known part.
      res.set_header("Content-Range", "bytes 0-999/*");
      res.set_content(kMp3.substr(0, 1000), "audio/mpeg");
    });
    h.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    h.Get("/five", [](const httplib::Request &, httplib::Response &res) {
      res.set_content("hello", "text/plain");
    });
    h.Get("/redirect", [this](const httplib::Request &, httplib::Response &res) {
      res.set_redirect(server_.url("/song.mp3"));
    });
    // Without a length, in slow pieces.
    h.Get("/nolength.mp3", [](const httplib::Request &, httplib::Response &res) {
      // The offset counts the bytes already sent. Ten pieces of 6000 with 100 ms before each reach
      // 60000 after about a second, which leaves time for several speed samples, and done() then
      // ends the chunked body properly.
      res.set_chunked_content_provider("audio/mpeg", [](size_t offset, httplib::DataSink &sink) {
        if (offset >= 60000) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        sink.write(kMp3.data() + offset, 6000);
        return true;
      });
    });
    // Announces the whole file, sends 1000 bytes, then hangs up.
    h.Get("/truncated.mp3", [](const httplib::Request &, httplib::Response &res) {
      // The second call has an offset above 0 and returns false, which makes httplib drop the
      // connection short of the announced length.
      res.set_content_provider(kMp3.size(), "audio/mpeg",
                               [](size_t offset, size_t, httplib::DataSink &sink) {
                                 if (offset > 0) {
                                   return false;
                                 }
                                 sink.write(kMp3.data(), 1000);
                                 return true;
                               });
    });
    // Audio without a length and without an end, while the client reads.
    h.Get("/endless.mp3", [](const httplib::Request &, httplib::Response &res) {
      res.set_chunked_content_provider("audio/mpeg", [](size_t, httplib::DataSink &sink) {
        // Built once and shared by all requests. The same 65536 bytes are sent again and again
        // until the client closes the connection and the provider returns false.
        static const std::string piece = kMp3.substr(0, 65536);
        return sink.is_writable() && sink.write(piece.data(), piece.size());
      });
    });
    // Streams until the test lets it finish (or 20 s pass).
    h.Get("/slow.mp3", [this](const httplib::Request &, httplib::Response &res) {
      // Counts requests, whereas active counts provider calls under way. Tests read it to learn
      // how many transfers have reached the server.
      ++slowStarted;
      res.set_content_provider(kMp3.size(), "audio/mpeg",
                               [this](size_t offset, size_t, httplib::DataSink &sink) {
                                 ++active;
                                 maxActive = std::max(maxActive.load(), active.load());
                                 // While release is false, up to 200 naps of 10 ms, or 2 s, pass
                                 // before a piece, which is then sent anyway. Tests that wait for
                                 // the first bytes without setting release depend on this trickle.
                                 for (int i = 0; i < 200 && !release.load(); ++i) {
                                   std::this_thread::sleep_for(10ms);
                                   if (!sink.is_writable()) {
                                     --active;
                                     return false;
                                   }
                                 }
                                 // The last piece is cut to what is left; 300000 bytes make six
                                 // pieces of 50000.
                                 const size_t n = std::min<size_t>(50000, kMp3.size() - offset);
                                 bool ok = sink.write(kMp3.data() + offset, n);
                                 --active;
                                 return ok;
                               });
    });
    server_.start();
  }
  std::string url(const std::string &p) const { return server_.url(p); }

  // Frees the held pieces of all clients at once. Nothing sets it back, so later requests to the
  // slow path are not held either.
  std::atomic<bool> release{false};
  std::atomic<int> slowStarted{0};
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};

private:
  // Declared after the counters, so it is destroyed first and no handler touches a counter that is
  // gone.
  TestHttpServer server_;
};

// Returns a copy, which does not follow the task: ask again to see a later state.
std::optional<TaskInfo> findTask(downloader::Engine &e, const std::string &id) {
  for (auto &t : e.GetTasks()) {
    if (t.ID == id) {
      return t;
    }
  }
  return std::nullopt;
}

// Asks once more after the limit, so a condition that came true during the last nap still counts.
template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Polls until the task is completed, in error or paused. If that takes longer than waitFor's 10 s,
// it returns the last state seen, whatever that is, so callers still have to check the status. The
// id must be in the task list.
TaskInfo finish(downloader::Engine &e, const std::string &id) {
  std::optional<TaskInfo> t;
  waitFor([&] {
    t = findTask(e, id);
    return t &&
           (server::statusName(t->Status) == "completed" ||
            server::statusName(t->Status) == "error" || server::statusName(t->Status) == "paused");
  });
  return *t;
}

// Leaves Title, Source and Songmid empty. Tests that need a link renewed fill them in, because an
// order without a song has nothing to look up.
DownloadRequest order(const std::string &url, const std::string &dir, const std::string &name,
                      const std::string &format = "mp3") {
  DownloadRequest r;
  r.URL = url;
  r.SaveDir = dir;
  r.FileName = name;
  r.Format = format;
  return r;
}

// Leaves files as downloaded, so the transfer's bytes can be compared exactly.
struct KeepAsDownloaded final : downloader::Tagger {
  std::string tagFile(const DownloadRequest &, const std::string &, os::StopToken) override {
    return {};
  }
};

// The common starting point: a test changes single fields of the returned copy before building its
// engine. Tests that need real or slow tagging replace the tagger.
downloader::EngineOptions fastTicks() {
  downloader::EngineOptions o;
  o.speedInterval = 100ms;
  o.stallTimeout = 5s; // the slow server pauses up to 2 s between pieces
  o.retryBackoff = 20ms;
  o.tagger = std::make_shared<KeepAsDownloaded>();
  return o;
}

} // namespace

TEST(Transfer, OutcomesTable) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(3, fastTicks());
  // The error column is a prefix. An empty one matches any message, and the row for the truncated
  // file leaves the part after the colon open. The total is 0 where the answer itself is refused,
  // but the truncated transfer had begun, so it keeps the announced size.
  struct Case {
    std::string path, format, status, error;
    std::int64_t total;
    std::string content;
  } cases[] = {
      {"/song.mp3", "mp3", "completed", "", static_cast<std::int64_t>(kMp3.size()), kMp3},
      {"/song.flac", "flac", "completed", "", static_cast<std::int64_t>(kFlac.size()), kFlac},
      {"/partial.mp3", "mp3", "error", "服务器只返回了文件的一部分", 0, ""},
      {"/open206.mp3", "mp3", "error", "服务器只返回了文件的一部分", 0, ""},
      {"/whole206.mp3", "mp3", "completed", "", static_cast<std::int64_t>(kMp3.size()), kMp3},
      {"/redirect", "mp3", "completed", "", static_cast<std::int64_t>(kMp3.size()), kMp3},
      {"/missing", "mp3", "error", "服务器返回状态码: 404", 0, ""},
      {"/song.mp3", "flac", "error", "服务器未返回预期格式的音频", 0, ""},
      {"/five", "mp3", "error", "服务器未返回预期格式的音频", 0, ""},
      {"/truncated.mp3", "mp3", "error",
       "下载中断，重试 3 次后仍未完成: ", static_cast<std::int64_t>(kMp3.size()), ""},
  };
  int n = 0;
  // Each case is finished before the next is ordered, and each has its own file name, so no row
  // can find another's file. The row that asks for /song.mp3 as flac shows that sound audio of the
  // wrong format is refused too.
  for (const auto &c : cases) {
    const std::string name = "case" + std::to_string(n++);
    auto t = engine.Enqueue(order(audio.url(c.path), dir.path(), name, c.format));
    auto done = finish(engine, t.ID);
    const std::string label = c.path + " as " + c.format;
    EXPECT_EQ(server::statusName(done.Status), c.status) << label << ": " << done.ErrorMsg;
    EXPECT_TRUE(done.ErrorMsg.starts_with(c.error)) << label << ": " << done.ErrorMsg;
    EXPECT_EQ(done.TotalBytes, c.total) << label;
    // The temporary file must be gone whatever the outcome.
    EXPECT_FALSE(testsupport::exists(done.SavePath + ".downloading")) << label;
    if (c.status == "completed") {
      EXPECT_EQ(done.Progress, 100) << label;
      EXPECT_EQ(server::speedText(done), "已完成");
      EXPECT_EQ(done.DownloadedBytes, static_cast<std::int64_t>(c.content.size()));
      // Comparing inside EXPECT_TRUE keeps hundreds of kilobytes of audio out of the output when
      // the check fails.
      EXPECT_TRUE(testsupport::readFile(done.SavePath) == c.content) << label;
    } else {
      EXPECT_EQ(server::speedText(done), "下载失败");
      EXPECT_FALSE(testsupport::exists(done.SavePath)) << label;
    }
  }
}

// Tags that cannot be written leave the audio whole: the task completes, and says so in a
// "warning" member beside the log line; a task tagged normally has none.
TEST(Transfer, TagsNotWrittenCompleteWithAWarning) {
  AudioServer audio;
  TempDir dir;
  auto options = fastTicks();
  // TagPipeline replaces KeepAsDownloaded here, since the test is about tags that really have to
  // be written.
  options.tagger =
      std::make_shared<downloader::TagPipeline>(std::make_shared<downloader::NoMetadataLookup>());
  downloader::Engine engine(1, options);
  // A folder where the tag's temporary file would go: no tag can be written.
  ASSERT_TRUE(util::makeDirs(downloader::mp3TagTempPath(dir.file("blocked.mp3"))));
  // The name must give blocked.mp3, because the temporary path taken above was derived from that
  // file. The second order's path differs, so its tags meet no obstacle.
  const auto blocked =
      finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "blocked")).ID);
  EXPECT_EQ(server::statusName(blocked.Status), "completed") << blocked.ErrorMsg;
  EXPECT_TRUE(blocked.warning.starts_with(downloader::kTagsNotWritten)) << blocked.warning;
  EXPECT_TRUE(testsupport::readFile(blocked.SavePath) == kMp3);
  // value() returns an empty string when the member is missing, so equality with the warning
  // checked above also proves that the member is there.
  EXPECT_EQ(server::taskToJSON(blocked).value("warning", ""), blocked.warning);

  const auto tagged =
      finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "tagged")).ID);
  EXPECT_EQ(server::statusName(tagged.Status), "completed");
  EXPECT_EQ(tagged.warning, "");
  EXPECT_FALSE(server::taskToJSON(tagged).contains("warning"));
}

TEST(Transfer, NetworkAndFileErrors) {
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  // Nothing listens on port 1.
  auto refused = finish(engine, engine.Enqueue(order("http://127.0.0.1:1/a", dir.path(), "a")).ID);
  EXPECT_EQ(refused.ErrorMsg, "音频下载网络请求失败");
  // The save folder cannot be made: a file stands in its way.
  testsupport::writeFile(dir.file("blocker"), "x");
  // The address is as dead as before, so this message shows that the folder is tried before the
  // network; otherwise the network message would appear.
  auto blocked = finish(
      engine, engine.Enqueue(order("http://127.0.0.1:1/a", dir.file("blocker/sub"), "a")).ID);
  EXPECT_TRUE(blocked.ErrorMsg.starts_with("创建文件失败: ")) << blocked.ErrorMsg;
}

TEST(Transfer, NoLengthShowsMinusOneAndSpeed) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  auto t = engine.Enqueue(order(audio.url("/nolength.mp3"), dir.path(), "n"));
  const std::regex speedShape(R"([0-9.]+ (B|KB|MB)/s)");
  // Both flags collect what any poll saw. A single poll may fall before the headers arrive or
  // before the first speed sample.
  bool sawSpeed = false;
  bool sawMinusOne = false;
  waitFor([&] {
    auto now = findTask(engine, t.ID);
    if (now && server::statusName(now->Status) == "downloading") {
      sawMinusOne |= now->TotalBytes == -1;
      // Without a total there is nothing to take a percentage of, so progress stays at 0 while
      // bytes arrive and reads 100 only once the task has completed.
      EXPECT_EQ(now->Progress, 0);
      // "0 B/s" has the right shape too, so it is excluded: a sample taken while bytes flow has to
      // be seen. The server sends 6000 bytes per 100 ms, roughly 60 KB/s.
      sawSpeed |= std::regex_match(std::string(server::speedText(*now)), speedShape) &&
                  std::string(server::speedText(*now)) != "0 B/s";
    }
    return now && server::statusName(now->Status) == "completed";
  });
  auto done = finish(engine, t.ID);
  EXPECT_EQ(server::statusName(done.Status), "completed");
  EXPECT_EQ(done.TotalBytes, -1);
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.DownloadedBytes, 60000);
  EXPECT_TRUE(sawMinusOne);
  EXPECT_TRUE(sawSpeed);
}

TEST(Transfer, CancelWhileStreamingAndWhilePending) {
  AudioServer audio;
  TempDir dir;
  // A single worker, so the second order has to stay queued while the first one streams.
  downloader::Engine engine(1, fastTicks());
  auto running = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "running"));
  auto waiting = engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "waiting"));
  // Bytes must have arrived before the cancel, because the test later checks that the count is
  // kept. The slow server sends its first piece after about 2 s even though release stays false.
  ASSERT_TRUE(waitFor([&] { return findTask(engine, running.ID)->DownloadedBytes > 0; }));
  EXPECT_TRUE(testsupport::exists(running.SavePath + ".downloading"));

  // Cancelled while the other task still holds the only worker, so this one is certainly still in
  // the queue.
  EXPECT_TRUE(engine.CancelTask(waiting.ID));
  auto w = findTask(engine, waiting.ID);
  EXPECT_EQ(server::statusName(w->Status), "paused"); // at once
  EXPECT_EQ(server::speedText(*w), "已取消");

  EXPECT_TRUE(engine.CancelTask(running.ID));
  // A running transfer may need a moment to notice the cancel, so this waits, whereas the queued
  // task was checked directly after the call.
  auto r = finish(engine, running.ID);
  EXPECT_EQ(server::statusName(r.Status), "paused");
  EXPECT_EQ(server::speedText(r), "已取消");
  EXPECT_EQ(r.ErrorMsg, "");
  EXPECT_GT(r.DownloadedBytes, 0); // kept as last reached
  EXPECT_FALSE(testsupport::exists(running.SavePath + ".downloading"));
  EXPECT_FALSE(testsupport::exists(running.SavePath));
  // The task has already ended, so there is nothing left to cancel and the answer is false.
  EXPECT_FALSE(engine.CancelTask(running.ID));

  // The cancelled pending order is dropped by the worker without any request.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server::statusName(findTask(engine, waiting.ID)->Status), "paused");
  EXPECT_FALSE(testsupport::exists(waiting.SavePath));
}

TEST(Transfer, ReplacesAnEarlierFileAndKeepsItOnFailure) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  testsupport::writeFile(dir.file("x.mp3"), "old");
  auto failed = finish(engine, engine.Enqueue(order(audio.url("/missing"), dir.path(), "x")).ID);
  EXPECT_EQ(server::statusName(failed.Status), "error");
  // The failed order must not have touched the earlier file. A download goes to the ".downloading"
  // file first, so the final name holds either the old content or the complete new one.
  EXPECT_EQ(testsupport::readFile(dir.file("x.mp3")), "old");
  auto ok = finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "x")).ID);
  EXPECT_EQ(server::statusName(ok.Status), "completed");
  EXPECT_TRUE(testsupport::readFile(dir.file("x.mp3")) == kMp3);
}

TEST(Transfer, OrdersSharingAPathRunOneAfterTheOther) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(3, fastTicks());
  auto a = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "same"));
  auto b = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "same"));
  auto c = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "other"));
  // Three workers are free, yet only two requests may arrive. After the second, 300 ms are left in
  // which a third could wrongly show up.
  ASSERT_TRUE(waitFor([&] { return audio.slowStarted.load() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(audio.slowStarted.load(), 2); // "same" waits for its twin; "other" runs
  int downloading = 0;
  for (const auto &t : engine.GetTasks()) {
    // The comparison adds 1 for each task that is downloading. The twin that waits for the path
    // must not be shown as downloading.
    downloading += server::statusName(t.Status) == "downloading";
  }
  EXPECT_EQ(downloading, 2);
  audio.release = true;
  EXPECT_EQ(server::statusName(finish(engine, a.ID).Status), "completed");
  EXPECT_EQ(server::statusName(finish(engine, b.ID).Status), "completed");
  EXPECT_EQ(server::statusName(finish(engine, c.ID).Status), "completed");
  // The file was written twice, by a and by b; exact content shows that the two writes did not
  // mix.
  EXPECT_TRUE(testsupport::readFile(dir.file("same.mp3")) == kMp3);
}

TEST(Transfer, FullQueueMakesEnqueueWaitWithoutBlockingOthers) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  auto first = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "first"));
  ASSERT_TRUE(waitFor([&] { return audio.slowStarted.load() == 1; }));
  // The worker is held by the first order, so these 200 stay queued and fill the queue. With the
  // order that follows, the list has 1 + 200 + 1 = 202 tasks.
  for (int i = 0; i < 200; ++i) {
    engine.Enqueue(
        order(audio.url("/missing"), dir.path(), std::string("q").append(std::to_string(i))));
  }
  // Runs on its own thread because this Enqueue has to block. The test thread meanwhile shows that
  // GetTasks and CancelTask still answer.
  auto blocked = std::async(std::launch::async, [&] {
    return engine.Enqueue(order(audio.url("/missing"), dir.path(), "last"));
  });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(engine.GetTasks().size(), 202u); // recorded, then waiting for room
  EXPECT_FALSE(engine.CancelTask("unknown"));
  EXPECT_TRUE(engine.CancelTask(first.ID)); // the worker moves on and makes room
  EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // The last order runs only after the 200 before it have failed with the same 404, and finish
  // allows 10 s for that.
  EXPECT_EQ(finish(engine, blocked.get().ID).ErrorMsg, "服务器返回状态码: 404");
}

namespace {

// An MP3 header followed by bytes that differ along the file, so a misplaced piece shows.
std::string variedMp3(std::size_t size, std::uint32_t seed) {
  std::string s = testsupport::fakeMp3(size);
  // Starts at 4, so the first bytes stay as fakeMp3 made them and the file still passes as MP3.
  // The size must be at least that of this header.
  for (std::size_t i = 4; i < size; ++i) {
    // One step of a linear congruential generator; unsigned arithmetic wraps modulo 2^32, so a
    // seed gives the same file on each run. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

// What the server does with one request.
struct Fault {
  // The defaults describe a faultless answer with the old file, so a plan names only what goes
  // wrong.
  std::int64_t cut = -1;    // hang up (or fall silent) at this byte of the file; -1 = never
  bool stall = false;       // fall silent at the cut instead of hanging up
  bool ignoreRange = false; // answer a Range request with the whole file (200)
  bool wrongStart = false;  // a 206 whose Content-Range starts at 0 whatever was asked
  bool changed = false;     // the file was replaced: new ETag and new bytes
  int status = 0;           // answer this status without a body (an expired link)
};

// Serves one file and answers ranges by hand, following a plan of faults per request.
class FlakyServer {
public:
  explicit FlakyServer(std::vector<Fault> plan) : plan_(std::move(plan)) {
    server_.http().Get("/f.mp3", [this](const httplib::Request &req, httplib::Response &res) {
      // httplib would slice the body for a Range header by itself.
      const_cast<httplib::Request &>(req).ranges.clear();
      Fault f;
      {
        // The fault is chosen and the request recorded under one lock, so the number of entries in
        // ranges_ is also the index of the next fault. Requests past the end of the plan get a
        // faultless answer.
        std::lock_guard lock(mu_);
        const std::size_t n = ranges_.size();
        f = n < plan_.size() ? plan_[n] : Fault{};
        // A request without either header is recorded as "|", and a resume at byte 100000 of the
        // old file as bytes=100000-|"v1".
        ranges_.push_back(req.get_header_value("Range") + "|" + req.get_header_value("If-Range"));
      }
      if (f.status != 0) {
        res.status = f.status;
        res.set_content("expired", "text/plain");
        return;
      }
      // Both files are static, so the reference kept by the content provider stays valid after
      // this handler has returned.
      const std::string &content = f.changed ? kNew : kOld;
      const std::string etag = f.changed ? "\"v2\"" : "\"v1\"";
      res.set_header("ETag", etag);
      std::size_t start = 0;
      const std::string range = req.get_header_value("Range");
      // If-Range means: send the part only if the file is still the one with this tag. When the
      // tags differ, the range is ignored and the whole new file goes out with status 200.
      const bool sameFile =
          req.get_header_value("If-Range").empty() || req.get_header_value("If-Range") == etag;
      if (range.starts_with("bytes=") && !f.ignoreRange && sameFile) {
        // Skips the six characters of "bytes=". stoul stops at the dash, so "bytes=100000-" gives
        // 100000. An end position would be ignored: the answer runs to the end of the file.
        start = std::stoul(range.substr(6));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(f.wrongStart ? 0 : start) + "-" +
                                            std::to_string(content.size() - 1) + "/" +
                                            std::to_string(content.size()));
      }
      res.set_content_provider(
          content.size() - start, "audio/mpeg",
          [this, &content, start, f](size_t offset, size_t, httplib::DataSink &sink) {
            // The offset counts within this answer, while at is the place in the file. The two
            // differ after a resume, and cut is measured in the file.
            const std::size_t at = start + offset;
            std::size_t len = std::min<std::size_t>(16384, content.size() - at);
            // With a cut at 100000, six pieces of 16384 reach 98304, the next is shortened to 1696
            // bytes, and the call after that has length 0 and ends the answer. A resume that
            // starts at the cut itself sends no byte at all.
            if (f.cut >= 0 && at + len > static_cast<std::size_t>(f.cut)) {
              len = static_cast<std::size_t>(f.cut) > at ? static_cast<std::size_t>(f.cut) - at : 0;
            }
            if (len == 0) {
              // A stall is up to 300 naps of 10 ms, or 3 s, without a byte before the connection
              // is dropped. The engine's stall timeout must be shorter if the test is to see it
              // act.
              for (int i = 0; f.stall && i < 300 && !quit_.load(); ++i) {
                std::this_thread::sleep_for(10ms);
              }
              return false; // hang up
            }
            return sink.write(content.data() + at, len);
          });
    });
    server_.start();
  }
  // Ends a stall in progress, so that stopping the server does not have to sit out the rest of its
  // 3 s.
  ~FlakyServer() { quit_ = true; }
  std::string url() const { return server_.url("/f.mp3"); }
  // Starts a new plan, counting requests from the first again.
  void reset(std::vector<Fault> plan) {
    // Call this between tasks only: a request still to come from an earlier task would use up the
    // first fault of the new plan.
    std::lock_guard lock(mu_);
    plan_ = std::move(plan);
    ranges_.clear();
  }
  // Returns a copy made under the lock, because a handler may add to the list at any time.
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

  // The files differ in length and in content, so a mix of the two cannot have the checksum of
  // either.
  static inline const std::string kOld = variedMp3(400000, 1);
  static inline const std::string kNew = variedMp3(350000, 2);

private:
  std::vector<Fault> plan_;
  std::atomic<bool> quit_{false};
  // Guards plan_ and ranges_, which the test thread and the handler threads both use.
  os::Mutex mu_;
  std::vector<std::string> ranges_; // "Range|If-Range" of each request
  TestHttpServer server_;           // last: stopped before the rest goes
};

} // namespace

TEST(Transfer, ResumesAfterDropsAndStalls) {
  TempDir dir;
  auto options = fastTicks();
  // Far below the server's 3 s of silence, so it is the engine that gives up on the stalled
  // connection.
  options.stallTimeout = 300ms;
  downloader::Engine engine(1, options);
  const std::string oldSum = testsupport::sha256Hex(FlakyServer::kOld);
  const std::string newSum = testsupport::sha256Hex(FlakyServer::kNew);
  // An empty sum belongs to a row that fails, and an empty list of ranges means that the requests
  // are not checked. In "range ignored" the whole file comes back after 100000 bytes were
  // received, so the engine has to begin again and not append. In "file changed" the tag no longer
  // matches, and the result must be the new file alone.
  struct Case {
    std::string name;
    std::vector<Fault> plan;
    std::string status, error, sum;
    std::vector<std::string> ranges;
  } cases[] = {
      {"drop", {{.cut = 100000}}, "completed", "", oldSum, {"|", "bytes=100000-|\"v1\""}},
      {"stall",
       {{.cut = 150000, .stall = true}},
       "completed",
       "",
       oldSum,
       {"|", "bytes=150000-|\"v1\""}},
      {"two drops",
       {{.cut = 100000}, {.cut = 250000}},
       "completed",
       "",
       oldSum,
       {"|", "bytes=100000-|\"v1\"", "bytes=250000-|\"v1\""}},
      {"range ignored", {{.cut = 100000}, {.ignoreRange = true}}, "completed", "", oldSum, {}},
      {"file changed", {{.cut = 100000}, {.changed = true}}, "completed", "", newSum, {}},
      {"wrong start",
       {{.cut = 100000}, {.wrongStart = true}},
       "error",
       "服务器续传的位置与请求不符",
       "",
       {}},
      {"always drops",
       {{.cut = 100000}, {.cut = 100000}, {.cut = 100000}, {.cut = 100000}},
       "error",
       "下载中断，重试 3 次后仍未完成: ",
       "",
       {}},
  };
  FlakyServer server({});
  for (const auto &c : cases) {
    // "always drops" lists four faults: the first request and three retries. A fifth request would
    // get a faultless answer and complete, so the expected error also proves that the engine stops
    // after the third retry.
    server.reset(c.plan);
    auto t = engine.Enqueue(order(server.url(), dir.path(), c.name));
    auto done = finish(engine, t.ID);
    EXPECT_EQ(server::statusName(done.Status), c.status) << c.name << ": " << done.ErrorMsg;
    EXPECT_TRUE(done.ErrorMsg.starts_with(c.error)) << c.name << ": " << done.ErrorMsg;
    EXPECT_FALSE(testsupport::exists(done.SavePath + ".downloading")) << c.name;
    if (c.status == "completed") {
      // Compares checksums, which stay readable when the check fails. A piece resumed at the wrong
      // place would change them.
      EXPECT_EQ(testsupport::sha256Hex(testsupport::readFile(done.SavePath)), c.sum) << c.name;
      EXPECT_EQ(done.Progress, 100) << c.name;
    } else {
      EXPECT_FALSE(testsupport::exists(done.SavePath)) << c.name;
    }
    if (!c.ranges.empty()) {
      // The full list shows both where each resume began and that no extra request was made.
      EXPECT_EQ(server.ranges(), c.ranges) << c.name;
    }
  }
}

TEST(Transfer, ProgressHoldsWhileWaitingToResume) {
  TempDir dir;
  auto options = fastTicks();
  // The pause lasts 400 ms while the test polls every 10 ms and the engine samples every 50 ms, so
  // the waiting state is there long enough to be seen.
  options.retryBackoff = 400ms;
  options.speedInterval = 50ms;
  downloader::Engine engine(1, options);
  FlakyServer server(std::vector<Fault>{{.cut = 100000}});
  auto t = engine.Enqueue(order(server.url(), dir.path(), "held"));
  bool sawWord = false;
  std::int64_t last = 0;
  waitFor([&] {
    auto now = findTask(engine, t.ID);
    // Checked at each poll: the counter may stand still during the pause but must never fall back.
    EXPECT_GE(now->DownloadedBytes, last);
    last = now->DownloadedBytes;
    EXPECT_FALSE(std::string(server::speedText(*now)).starts_with("-"))
        << std::string(server::speedText(*now));
    if (std::string(server::speedText(*now)).starts_with("连接中断")) {
      // The word may outlast the first resumed bytes by one sample, never go back.
      sawWord = true;
      EXPECT_GE(now->DownloadedBytes, 100000);
      // 100000 of 400000 bytes is 25 percent, so the progress reached before the drop has to be
      // kept.
      EXPECT_GE(now->Progress, 25);
    }
    return server::statusName(now->Status) == "completed";
  });
  EXPECT_TRUE(sawWord);
  EXPECT_EQ(server::statusName(finish(engine, t.ID).Status), "completed");
}

namespace {

// Holds tagging until the engine stops it (or 5 s pass).
struct WaitsForStop final : downloader::Tagger {
  // Raised before the wait begins, so a test that reads 1 knows that the download is over and
  // tagging is under way.
  std::atomic<int> started{0};
  std::string tagFile(const DownloadRequest &, const std::string &, os::StopToken stop) override {
    ++started;
    os::Mutex m;
    os::StopCondVar cv;
    std::unique_lock lock(m);
    // Nothing notifies this local condition and its predicate is always false, so the wait ends
    // only with the stop request or after 5 s.
    cv.wait_for(lock, stop, 5s, [] { return false; });
    return {};
  }
};

} // namespace

TEST(Transfer, ShutdownStopsTransfersAndTaggingAtOnce) {
  AudioServer audio;
  TempDir dir;
  auto options = fastTicks();
  auto tagger = std::make_shared<WaitsForStop>();
  options.tagger = tagger;
  // Three workers, so one can sit in tagging while two others transfer when the shutdown comes.
  downloader::Engine engine(3, options);
  auto tagged = engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "tagged"));
  ASSERT_TRUE(waitFor([&] { return tagger->started.load() == 1; }));
  std::vector<TaskInfo> slow;
  for (const char *name : {"a", "b"}) {
    slow.push_back(engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), name)));
  }
  // The temporary files prove that both transfers have started; tasks still in the queue would
  // make the checks after the shutdown say nothing.
  ASSERT_TRUE(waitFor([&] {
    return testsupport::exists(slow[0].SavePath + ".downloading") &&
           testsupport::exists(slow[1].SavePath + ".downloading");
  }));
  const auto start = std::chrono::steady_clock::now();
  engine.Shutdown();
  // One second is below both the 5 s of the tagger and the 2 s the slow server may wait before a
  // piece, so passing means the waits were interrupted and not sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (const auto &t : slow) {
    EXPECT_FALSE(testsupport::exists(t.SavePath + ".downloading"));
    EXPECT_FALSE(testsupport::exists(t.SavePath));
  }
  // This audio was complete before tagging began, so stopping the tagger must not cost the user
  // the file, and the task still counts as completed.
  EXPECT_TRUE(testsupport::readFile(tagged.SavePath) == kMp3);
  EXPECT_EQ(server::statusName(findTask(engine, tagged.ID)->Status), "completed");
}

// Cancels that race with the end of transfers: a task either stops without its file or
// completes with it, never "paused" beside a complete file.
TEST(Transfer, LateCancelNeverLeavesACompleteFilePaused) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(3, fastTicks());
  std::vector<TaskInfo> tasks;
  for (int i = 0; i < 30; ++i) {
    tasks.push_back(engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), std::to_string(i))));
  }
  // Many quick passes over the 30 tasks make some cancels fall close to the end of a transfer.
  // Which tasks are hit differs from run to run, so the checks below allow either outcome for each
  // of them.
  for (int round = 0; round < 2000; ++round) {
    for (const auto &t : tasks) {
      if (auto now = findTask(engine, t.ID);
          now && server::statusName(now->Status) == "downloading") {
        // The result is ignored because the task may have ended since its state was read, and then
        // there is nothing to cancel.
        engine.CancelTask(t.ID);
      }
    }
  }
  for (const auto &t : tasks) {
    auto done = finish(engine, t.ID);
    if (server::statusName(done.Status) == "paused") {
      EXPECT_FALSE(testsupport::exists(done.SavePath)) << done.ID;
    } else {
      // Apart from "paused", only "completed" is accepted: a cancel that comes too late must not
      // turn into an error.
      EXPECT_EQ(server::statusName(done.Status), "completed");
      EXPECT_TRUE(testsupport::readFile(done.SavePath) == kMp3) << done.ID;
    }
    EXPECT_FALSE(testsupport::exists(done.SavePath + ".downloading"));
  }
}

TEST(Transfer, NewOrderRemovesStaleTemporariesOfItsPath) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  // The temporary name depends only on the path of the song, which is why a later order for the
  // same path can find what a crash left behind.
  const std::string tagTemp = util::baseName(downloader::mp3TagTempPath(dir.file("x.mp3")));
  ASSERT_TRUE(tagTemp.starts_with(".yorvi-tag-") && tagTemp.ends_with(".tmp")) << tagTemp;
  const std::vector<std::string> stale = {"x.mp3.downloading", ".x.mp3.yorvi-tmp",
                                          ".x.lrc.yorvi-tmp", tagTemp};
  for (const auto &name : stale) {
    testsupport::writeFile(dir.file(name), "left by a crash");
  }
  // Leftovers of another song in the same folder. A clean-up that went by the pattern of the names
  // alone would delete them too.
  testsupport::writeFile(dir.file(".y.mp3.yorvi-tmp"), "another path's");
  const std::string otherTagTemp = downloader::mp3TagTempPath(dir.file("y.mp3"));
  testsupport::writeFile(otherTagTemp, "another path's");
  auto done = finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "x")).ID);
  EXPECT_EQ(server::statusName(done.Status), "completed");
  EXPECT_TRUE(testsupport::readFile(done.SavePath) == kMp3);
  // The tagger does nothing here, so the tag and lyric leftovers can only have gone through the
  // engine's own clean-up.
  for (const auto &name : stale) {
    EXPECT_FALSE(testsupport::exists(dir.file(name))) << name;
  }
  EXPECT_TRUE(testsupport::exists(dir.file(".y.mp3.yorvi-tmp")));
  EXPECT_TRUE(testsupport::exists(otherTagTemp));
}

// Another program downloading the same song into the same folder owns the temporary files
// of that path: an order here neither removes them nor installs them, and never reports
// success for a file it did not write whole.
TEST(Transfer, TemporariesOwnedByAnotherProcessAreLeftAlone) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  const std::string save = dir.file("x.mp3");
  // Locks on separate open files stand for another process's.
  util::UniqueFd partial(os::createOwned(save + ".downloading", 0644));
  ASSERT_TRUE(partial);
  ASSERT_TRUE(util::writeAll(partial.get(), "851977 bytes of 1281069", save + ".downloading"));
  auto refused = finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "x")).ID);
  EXPECT_EQ(server::statusName(refused.Status), "error");
  EXPECT_EQ(refused.ErrorMsg, "另一个下载正在写入同一文件");
  EXPECT_FALSE(testsupport::exists(save));
  // The other program's bytes must be neither overwritten nor continued nor renamed to the final
  // name.
  EXPECT_EQ(testsupport::readFile(save + ".downloading"), "851977 bytes of 1281069");

  // Its tag and lyric temporaries stay too; the audio this order writes is whole.
  partial.reset();
  const std::string tagTemp = downloader::mp3TagTempPath(save);
  // Now only the tag temporary is owned by someone else. The audio does not need that path, so the
  // order can complete beside it.
  util::UniqueFd tagging(os::createOwned(tagTemp, 0600));
  ASSERT_TRUE(tagging);
  auto done = finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "x")).ID);
  EXPECT_EQ(server::statusName(done.Status), "completed");
  EXPECT_TRUE(testsupport::readFile(save) == kMp3);
  EXPECT_TRUE(testsupport::exists(tagTemp));
  EXPECT_FALSE(testsupport::exists(save + ".downloading"));
}

TEST(Transfer, ExpiredLinksAreRenewed) {
  TempDir dir;
  auto options = fastTicks();
  resolve::LinkRefresher refresher; // each case's own
  // The options are handed to the engine once, so this passes each call on to whatever function
  // refresher holds at the time. It is replaced only between cases, while no task runs.
  options.refreshLink = [&](os::StopToken stop, const resolve::LinkQuery &song) {
    return refresher(std::move(stop), song);
  };
  downloader::Engine engine(1, options);
  FlakyServer server({});
  // In "on resume" the fresh link goes on from byte 100000 and does not start over. In "fresh link
  // refused too" the second 403 ends the task after one refresh, so a song gets one fresh link and
  // not an endless series.
  struct Case {
    std::string name;
    bool song; // the order carries source and songmid
    std::vector<Fault> plan;
    bool resolves;
    std::string status, error;
    int refreshes;
    std::vector<std::string> ranges;
  } cases[] = {
      {"first request", true, {{.status = 403}}, true, "completed", "", 1, {"|", "|"}},
      {"on resume",
       true,
       {{.cut = 100000}, {.status = 410}},
       true,
       "completed",
       "",
       1,
       {"|", "bytes=100000-|\"v1\"", "bytes=100000-|\"v1\""}},
      {"no song to resolve",
       false,
       {{.status = 403}},
       true,
       "error",
       "服务器返回状态码: 403",
       0,
       {}},
      {"nothing found",
       true,
       {{.status = 404}},
       false,
       "error",
       "暂未找到《T》可用的音源直链",
       1,
       {}},
      {"fresh link refused too",
       true,
       {{.status = 403}, {.status = 403}},
       true,
       "error",
       "服务器返回状态码: 403",
       1,
       {"|", "|"}},
  };
  for (const auto &c : cases) {
    server.reset(c.plan);
    std::atomic<int> refreshes{0};
    std::atomic<bool> wordShown{false};
    // Captures locals of this round by reference, which is sound because the task is finished
    // before the round ends and the next round puts a new function in place.
    refresher = [&](os::StopToken, const resolve::LinkQuery &song) -> util::Result<std::string> {
      ++refreshes;
      const auto now = engine.GetTasks().back(); // the one running: cases run one by one
      // The word has to be read from inside the callback: it describes the time of the lookup, and
      // a poll from the test thread could miss it.
      wordShown = server::statusName(now.Status) == "downloading" &&
                  server::speedText(now) == "刷新链接中…";
      if (!c.resolves) {
        return util::fail("暂未找到《" + song.title + "》可用的音源直链");
      }
      // The query does not change the route, so the fresh link reaches the same handler and takes
      // the next fault of the plan.
      return server.url() + "?fresh=" + std::to_string(refreshes.load());
    };
    auto o = order(server.url(), dir.path(), c.name);
    o.Title = "T";
    // Without these fields the engine cannot name a song, and the refused link must end the task
    // with no lookup at all.
    if (c.song) {
      o.Source = "kw";
      o.Songmid = "123";
    }
    auto done = finish(engine, engine.Enqueue(o).ID);
    EXPECT_EQ(server::statusName(done.Status), c.status) << c.name << ": " << done.ErrorMsg;
    EXPECT_EQ(done.ErrorMsg, c.error) << c.name;
    EXPECT_EQ(refreshes.load(), c.refreshes) << c.name;
    // The word must appear exactly in the cases that look up a link.
    EXPECT_EQ(wordShown.load(), c.refreshes > 0) << c.name;
    EXPECT_FALSE(testsupport::exists(done.SavePath + ".downloading")) << c.name;
    if (c.status == "completed") {
      EXPECT_EQ(testsupport::sha256Hex(testsupport::readFile(done.SavePath)),
                testsupport::sha256Hex(FlakyServer::kOld))
          << c.name;
    } else {
      EXPECT_FALSE(testsupport::exists(done.SavePath)) << c.name;
    }
    if (!c.ranges.empty()) {
      EXPECT_EQ(server.ranges(), c.ranges) << c.name;
    }
  }
}

// The task list the service sends (records of ended tasks are written once and kept) must
// read as the general encoder's text of the current records.
namespace {
std::string listFromRecords(const downloader::Engine &engine) {
  std::string out = "[";
  for (const auto &t : engine.GetTasks()) {
    // Anything longer than the opening bracket means that a record came before, so a comma is due.
    if (out.size() > 1) {
      out += ',';
    }
    out += util::json::encode(server::taskToJSON(t));
  }
  return out + "]\n";
}
} // namespace

TEST(Transfer, RetryRunsTheSameTaskAgain) {
  TempDir dir;
  // Only the first request fails, so the same link works on the retry.
  FlakyServer server(std::vector<Fault>{{.status = 500}});
  std::atomic<int> refreshes{0};
  auto options = fastTicks();
  options.refreshLink = [&](os::StopToken,
                            const resolve::LinkQuery &) -> util::Result<std::string> {
    ++refreshes;
    return server.url() + "?fresh=1";
  };
  downloader::Engine engine(1, options);
  // With this writer the engine keeps the text of ended tasks. The comparisons after each change
  // of state catch a kept text that was not renewed.
  engine.useTaskWriter(server::taskJSONWriter());

  // A plain order: the same link again.
  auto failed = finish(engine, engine.Enqueue(order(server.url(), dir.path(), "plain")).ID);
  ASSERT_EQ(server::statusName(failed.Status), "error");
  EXPECT_EQ(server::tasksJSON(engine), listFromRecords(engine));
  EXPECT_FALSE(engine.retryTask("unknown"));
  // The retry uses the same id, so the task is followed under that id and no second one appears in
  // the list.
  ASSERT_TRUE(engine.retryTask(failed.ID));
  auto again = finish(engine, failed.ID);
  EXPECT_EQ(server::statusName(again.Status), "completed") << again.ErrorMsg;
  EXPECT_EQ(server::tasksJSON(engine), listFromRecords(engine));
  EXPECT_EQ(again.ErrorMsg, "");
  EXPECT_EQ(testsupport::sha256Hex(testsupport::readFile(again.SavePath)),
            testsupport::sha256Hex(FlakyServer::kOld));
  EXPECT_FALSE(engine.retryTask(failed.ID)); // completed
  // Both requests lack a range, so the retry fetched the file from its start.
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"|", "|"}));
  EXPECT_EQ(refreshes.load(), 0);

  // An order with a song: a fresh link before the first request.
  server.reset({{.status = 500}});
  auto song = order(server.url(), dir.path(), "song");
  song.Source = "kg";
  song.Songmid = "abc";
  auto songFailed = finish(engine, engine.Enqueue(song).ID);
  ASSERT_EQ(server::statusName(songFailed.Status), "error");
  // Clears the record of requests, so that the list checked below holds those of the retry alone.
  server.reset({});
  ASSERT_TRUE(engine.retryTask(songFailed.ID));
  EXPECT_EQ(server::statusName(finish(engine, songFailed.ID).Status), "completed");
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"|"})); // only the fresh link was asked

  // Without workers: cancelled while queued, put back, cancelled again.
  downloader::Engine idle(0, fastTicks());
  idle.useTaskWriter(server::taskJSONWriter());
  const auto waiting = idle.Enqueue(order(server.url(), dir.path(), "waiting")).ID;
  // The second round cancels a task that has already been put back once, so a retry has to restore
  // a state that can be cancelled again. The text of the list is checked after each step.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(idle.CancelTask(waiting));
    EXPECT_EQ(server::tasksJSON(idle), listFromRecords(idle));
    ASSERT_TRUE(idle.retryTask(waiting));
    EXPECT_EQ(server::tasksJSON(idle), listFromRecords(idle));
    EXPECT_NE(server::tasksJSON(idle).find("\"status\":\"pending\""), std::string::npos);
  }
}

TEST(Transfer, RetryOfATaskCancelledWhileQueuedRunsItOnce) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  auto blocker = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "blocker"));
  FlakyServer server({});
  auto queued = engine.Enqueue(order(server.url(), dir.path(), "queued"));
  ASSERT_TRUE(engine.CancelTask(queued.ID));
  // The worker is still busy, so it has had no chance to drop the cancelled entry before the task
  // is queued again. If both entries ran, the server would count two requests.
  ASSERT_TRUE(engine.retryTask(queued.ID));
  audio.release = true;
  EXPECT_EQ(server::statusName(finish(engine, blocker.ID).Status), "completed");
  EXPECT_EQ(server::statusName(finish(engine, queued.ID).Status), "completed");
  // Leaves time for a wrong second run to reach the server before the requests are counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.ranges().size(), 1u);
}

// The disk limits: a size cap and a free-space margin, with the free space given by the test.
TEST(Transfer, DiskLimitsStopTransfersAndRemoveTheirTemporaryFile) {
  AudioServer audio;
  TempDir dir;
  constexpr std::int64_t kMiB = 1 << 20;
  const std::string capped = "文件超过大小上限 1 MB，已停止下载";
  const std::string full = "磁盘剩余空间不足，已停止下载（需保留 512 MB 可用空间）";
  // Free space that shrinks with the temporary file, as a real disk's does.
  auto shrinking = [](std::int64_t start) {
    // The engine passes a descriptor of the file being written; the size of that file is taken off
    // the starting amount. -1 means that the free space is unknown, and a row below expects the
    // transfer to go on then.
    return [start](int fd) -> std::int64_t {
      struct stat st {};
      return ::fstat(fd, &st) == 0 ? start - st.st_size : -1;
    };
  };
  // /song.mp3 has 300000 bytes. With 600 MiB free it fits above the margin of 512 MiB, but with
  // 100000 bytes above the margin it does not. A cap of a quarter of a MiB is 262144 bytes, which
  // is less than the announced length.
  struct Case {
    std::string label, path;
    std::int64_t cap;
    std::function<std::int64_t(int)> freeSpace;
    std::string status, error;
  } cases[] = {
      {"endless body past the cap", "/endless.mp3", kMiB, {}, "error", capped},
      {"announced length past the cap",
       "/song.mp3",
       kMiB / 4,
       {},
       "error",
       "文件超过大小上限 262144 字节，已停止下载"},
      {"room for the whole file", "/song.mp3", 0, [](int) { return 600 * kMiB; }, "completed", ""},
      {"announced length eats into the margin", "/song.mp3", 0,
       [](int) { return 512 * kMiB + 100000; }, "error", full},
      {"endless body reaches the margin", "/endless.mp3", 0, shrinking(512 * kMiB + 9 * kMiB),
       "error", full},
      {"free space unknown", "/song.mp3", 0, [](int) { return -1; }, "completed", ""},
  };
  for (auto &c : cases) {
    auto options = fastTicks();
    options.maxFileBytes = c.cap;
    // Rows that give no function get 2^40 bytes, so the real disk of the machine has no influence
    // on the result.
    options.freeSpace = c.freeSpace ? c.freeSpace : [](int) { return std::int64_t{1} << 40; };
    downloader::Engine engine(1, options);
    auto done = finish(engine, engine.Enqueue(order(audio.url(c.path), dir.path(), "d")).ID);
    EXPECT_EQ(server::statusName(done.Status), c.status) << c.label << ": " << done.ErrorMsg;
    EXPECT_EQ(done.ErrorMsg, c.error) << c.label;
    EXPECT_FALSE(testsupport::exists(done.SavePath + ".downloading")) << c.label;
    EXPECT_EQ(testsupport::exists(done.SavePath), c.status == "completed") << c.label;
    if (c.cap > 0) {
      // The counter itself must stay within the cap, even for a body whose length was not
      // announced.
      EXPECT_LE(done.DownloadedBytes, c.cap) << c.label;
    }
    // All cases save under the same name, so a completed file has to go before the next case
    // checks that none exists.
    std::remove(done.SavePath.c_str());
  }

  // A margin far below the interval between looks at the disk still holds: the file never
  // grows into it.
  auto options = fastTicks();
  options.minFreeBytes = kMiB;
  // 3 MiB at the start less a margin of 1 MiB leaves room for 2 MiB of audio.
  options.freeSpace = shrinking(3 * kMiB);
  downloader::Engine engine(1, options);
  auto done = finish(engine, engine.Enqueue(order(audio.url("/endless.mp3"), dir.path(), "m")).ID);
  EXPECT_EQ(done.ErrorMsg, "磁盘剩余空间不足，已停止下载（需保留 1 MB 可用空间）");
  EXPECT_LE(done.DownloadedBytes, 2 * kMiB);
  // The lower bound shows that the transfer went on while there was room and was not refused at
  // the start.
  EXPECT_GT(done.DownloadedBytes, kMiB);
}

// Each failure names what a user or a program can do about it: the task list's
// "errorCode" beside the unchanged message; a completed task has none.
TEST(Transfer, FailuresNameTheirKind) {
  AudioServer audio;
  FlakyServer flaky({});
  TempDir dir;
  testsupport::writeFile(dir.file("blocker"), "x");
  constexpr std::int64_t kMiB = 1 << 20;
  // An empty saveDir means the test's own folder. The plan matters only for rows that use the
  // flaky link, and setUp changes the options where a row needs it. An empty code stands for a
  // task that completes.
  struct Case {
    std::string label, url, format, saveDir;
    std::vector<Fault> plan; // for the flaky server's link
    std::function<void(downloader::EngineOptions &)> setUp;
    std::string code;
  } cases[] = {
      {"refused link", audio.url("/missing"), "mp3", "", {}, {}, "linkRefused"},
      {"server failing", flaky.url(), "mp3", "", {{.status = 503}}, {}, "network"},
      {"nothing listens", "http://127.0.0.1:1/a", "mp3", "", {}, {}, "network"},
      {"drops past the resumes", audio.url("/truncated.mp3"), "mp3", "", {}, {}, "network"},
      {"another format", audio.url("/song.mp3"), "flac", "", {}, {}, "notAudio"},
      {"a part only", audio.url("/partial.mp3"), "mp3", "", {}, {}, "other"},
      {"past the size cap",
       audio.url("/endless.mp3"),
       "mp3",
       "",
       {},
       [](auto &o) { o.maxFileBytes = kMiB; },
       "tooLarge"},
      {"into the free-space margin",
       audio.url("/song.mp3"),
       "mp3",
       "",
       {},
       [](auto &o) { o.freeSpace = [](int) { return std::int64_t{512} << 20; }; },
       "diskFull"},
      {"no fresh link",
       flaky.url(),
       "mp3",
       "",
       {{.status = 410}},
       [](auto &o) {
         // Besides its text, this error carries the kind NoLink, and the row expects "linkExpired"
         // for it.
         o.refreshLink = [](os::StopToken, const resolve::LinkQuery &song) {
           return util::Result<std::string>(
               util::fail("暂未找到《" + song.title + "》可用的音源直链", util::ErrorKind::NoLink));
         };
       },
       "linkExpired"},
      {"folder blocked by a file", audio.url("/song.mp3"), "mp3", "blocker/sub", {}, {}, "other"},
      {"completes", audio.url("/song.mp3"), "mp3", "", {}, {}, ""},
  };
  for (const auto &c : cases) {
    flaky.reset(c.plan);
    auto options = fastTicks();
    // Set before the row's own changes, so that the row about the free-space margin can replace
    // it.
    options.freeSpace = [](int) { return std::int64_t{1} << 40; };
    if (c.setUp) {
      c.setUp(options);
    }
    downloader::Engine engine(1, options);
    auto o = order(c.url, c.saveDir.empty() ? dir.path() : dir.file(c.saveDir), "k", c.format);
    o.Title = "T";
    // All orders name a song, because the row that sets refreshLink is reached only if there is
    // something to look up.
    o.Source = "kw";
    o.Songmid = "1";
    const auto done = finish(engine, engine.Enqueue(o).ID);
    const auto json = server::taskToJSON(done);
    EXPECT_EQ(json.value("errorCode", ""), c.code) << c.label << ": " << done.ErrorMsg;
    // The message must be present exactly when there is a code, so a completed task carries
    // neither.
    EXPECT_EQ(json.contains("errorMsg"), !c.code.empty()) << c.label;
    std::remove(done.SavePath.c_str());
  }
}

TEST(Transfer, NameLongerThanTheFilesystemAllowsIsShortened) {
  AudioServer audio;
  TempDir dir;
  downloader::Engine engine(1, fastTicks());
  std::string title;
  // The text is six characters of three bytes each in UTF-8, so a round adds 18 bytes. The loop
  // stops after 19 rounds at 342 bytes, well above the 255 that common filesystems allow for a
  // name.
  while (title.size() < 330) {
    title += "晴天雨天阴天";
  }
  auto done = finish(engine, engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), title)).ID);
  EXPECT_EQ(server::statusName(done.Status), "completed") << done.ErrorMsg;
  EXPECT_TRUE(testsupport::readFile(done.SavePath) == kMp3);
  const std::string name = util::baseName(done.SavePath);
  // The 12 bytes are the length of ".downloading": the temporary name, which is longer than the
  // final one, has to fit into 255 bytes as well.
  EXPECT_TRUE(name.ends_with(".mp3") && name.size() + 12 <= 255) << name.size();
}

// At most maxWaiting orders wait for room; one more is refused at once, and a waiting order
// whose caller gives up leaves nothing behind.
TEST(Transfer, WaitingOrdersAreBoundedAndCanGiveUp) {
  AudioServer audio;
  TempDir dir;
  auto options = fastTicks();
  // One order runs, one is queued and two may wait, so the fifth is the first to be refused.
  options.queueCapacity = 1;
  options.maxWaiting = 2;
  downloader::Engine engine(1, options);
  auto running = engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "running"));
  // The running order must have left the queue first, or the next one would find its single place
  // taken and would have to wait.
  ASSERT_TRUE(waitFor([&] { return audio.slowStarted.load() == 1; }));
  ASSERT_TRUE(engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "queued"), {}));

  os::StopSource leaves;
  auto waiter = [&](const std::string &name, os::StopToken giveUp) {
    // The name and the token are captured by value, because the thread goes on after waiter has
    // returned and its parameters are gone.
    return std::async(std::launch::async, [&engine, &audio, &dir, name, giveUp] {
      return engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), name), giveUp);
    });
  };
  auto stays = waiter("stays", {});
  auto goes = waiter("goes", leaves.get_token());
  // Both waiting orders must be in the list before the next is tried, since only then are the two
  // waiting places surely taken.
  ASSERT_TRUE(waitFor([&] { return engine.GetTasks().size() == 4; }));
  EXPECT_EQ(stays.wait_for(100ms), std::future_status::timeout);

  // Called on the test thread, so an order that waited where it should be refused would hold up
  // the test here.
  auto refused = engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "refused"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "下载队列已满，请稍后再试");
  EXPECT_EQ(engine.GetTasks().size(), 4u); // no trace of the refused order

  leaves.request_stop();
  ASSERT_EQ(goes.wait_for(5s), std::future_status::ready);
  auto gone = goes.get();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(util::ErrorKind::Stopped));
  // The order that gave up has left the list, while the running, the queued and the other waiting
  // order remain.
  EXPECT_EQ(engine.GetTasks().size(), 3u);
  EXPECT_TRUE(findTask(engine, running.ID).has_value());

  audio.release = true; // room comes: the order that stayed is queued and runs
  ASSERT_EQ(stays.wait_for(10s), std::future_status::ready);
  auto stayed = stays.get();
  ASSERT_TRUE(stayed);
  EXPECT_EQ(server::statusName(finish(engine, stayed->ID).Status), "completed");
  EXPECT_FALSE(testsupport::exists(dir.file("goes.mp3")));
  EXPECT_FALSE(testsupport::exists(dir.file("refused.mp3")));

  // Stopping the engine ends a wait at once.
  downloader::EngineOptions tiny;
  tiny.queueCapacity = 1;
  // Without workers the single place in the queue never becomes free, so only the shutdown can end
  // the wait of the second order.
  downloader::Engine idle(0, tiny);
  idle.Enqueue(order(audio.url("/song.mp3"), dir.path(), "a"));
  auto stuck = std::async(std::launch::async, [&] {
    return idle.Enqueue(order(audio.url("/song.mp3"), dir.path(), "b"), {});
  });
  EXPECT_EQ(stuck.wait_for(100ms), std::future_status::timeout);
  idle.Shutdown();
  EXPECT_EQ(stuck.wait_for(5s), std::future_status::ready);
}

// A retry that must wait is one of the waiting orders: past the bound it is refused at once,
// a caller that gives up takes it back, and until it is queued the task keeps its state.
TEST(Transfer, RetriesWaitLikeOrdersAndKeepTheirStateUntilQueued) {
  AudioServer audio;
  TempDir dir;
  auto options = fastTicks();
  options.queueCapacity = 1;
  options.maxWaiting = 1;
  downloader::Engine engine(1, options);
  std::vector<std::string> failed;
  // Each task is finished before the next is placed, so the queue of one place is empty again each
  // time and Enqueue never has to wait.
  for (int i = 0; i < 3; ++i) {
    auto t =
        engine.Enqueue(order("http://127.0.0.1:1/gone.mp3", dir.path(), "f" + std::to_string(i)));
    ASSERT_EQ(server::statusName(finish(engine, t.ID).Status), "error");
    failed.push_back(t.ID);
  }
  engine.Enqueue(order(audio.url("/slow.mp3"), dir.path(), "running"));
  // The slow order must be with the worker before the next one is placed, so that the next fills
  // the queue and does not itself have to wait.
  ASSERT_TRUE(waitFor([&] { return audio.slowStarted.load() == 1; }));
  engine.Enqueue(order(audio.url("/song.mp3"), dir.path(), "queued")); // the queue is full
  auto statusOf = [&](const std::string &id) {
    return server::statusName(findTask(engine, id)->Status);
  };

  os::StopSource leaves;
  auto waiting = std::async(std::launch::async,
                            [&] { return engine.retryTask(failed[0], leaves.get_token()); });
  // Besides showing that the retry waits, the 200 ms give it time to take the only waiting place
  // before the next retry is tried.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(statusOf(failed[0]), "error"); // not "pending" while it is in no queue
  auto refused = engine.retryTask(failed[1], {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "下载队列已满，请稍后再试");
  EXPECT_EQ(statusOf(failed[1]), "error");

  leaves.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto gaveUp = waiting.get();
  ASSERT_FALSE(gaveUp);
  // The kind tells a caller that gave up from one that was refused because the queue was full.
  EXPECT_TRUE(gaveUp.error().is(util::ErrorKind::Stopped));
  EXPECT_EQ(statusOf(failed[0]), "error");

  // A retry that stays is queued once room comes, and runs.
  auto stays = std::async(std::launch::async, [&] { return engine.retryTask(failed[2], {}); });
  EXPECT_EQ(stays.wait_for(200ms), std::future_status::timeout);
  audio.release = true;
  ASSERT_EQ(stays.wait_for(10s), std::future_status::ready);
  // value_or(false) makes both an error and a plain "not retried" fail the check.
  EXPECT_TRUE(stays.get().value_or(false));
  EXPECT_EQ(server::statusName(finish(engine, failed[2]).Status),
            "error"); // ran again, failed again
}
