// The engine and the service under the page's polling and a user's random actions: eight
// clients read the task list while MP3 and FLAC downloads are made, cancelled, retried,
// cleared and the concurrency changed. The list answers within seconds throughout, every task
// reaches an end, and every file under a final name holds every byte of its song.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/stop.h"
#include "support/service_harness.h"
#include "support/test_http_server.h"
#include "support/watchdog.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::ServiceHarness;

namespace {

constexpr int kSongs = 12;

// Song k: MP3 for even k, FLAC for odd; a pattern of its own after the header, so a file
// made of the wrong song's bytes, or of bytes out of place, shows.
std::string songBytes(int k) {
  const std::size_t size = 96 * 1024 + static_cast<std::size_t>(k) * 4099;
  std::string s = k % 2 == 0 ? testsupport::fakeMp3(size) : testsupport::fakeFlac(size);
  std::minstd_rand gen(static_cast<unsigned>(k) + 1);
  for (std::size_t i = 64; i < s.size(); ++i) {
    s[i] = static_cast<char>(gen() & 0x7F);
  }
  return s;
}

std::string songName(int k) {
  return "song" + std::to_string(k);
}
std::string songFile(int k) {
  return songName(k) + (k % 2 == 0 ? ".mp3" : ".flac");
}

// Songs 0-3 arrive at once, 4-9 in small pieces with pauses (so that cancels meet running
// transfers), 10-11 are missing (their tasks fail, and retries fail again).
class SongServer {
public:
  SongServer() {
    for (int k = 0; k < kSongs; ++k) {
      songs_.push_back(songBytes(k));
    }
    server_.http().Get(
        R"(/song/(\d+))", [this](const httplib::Request &req, httplib::Response &res) {
          const int k = std::stoi(req.matches[1].str());
          if (k >= 10) {
            res.status = 404;
            return;
          }
          const std::string &body = songs_[static_cast<std::size_t>(k)];
          if (k < 4) {
            res.set_content(body, k % 2 == 0 ? "audio/mpeg" : "audio/flac");
            return;
          }
          res.set_content_provider(body.size(), k % 2 == 0 ? "audio/mpeg" : "audio/flac",
                                   [&body](size_t offset, size_t, httplib::DataSink &sink) {
                                     std::this_thread::sleep_for(3ms);
                                     const size_t n = std::min<size_t>(8192, body.size() - offset);
                                     return sink.write(body.data() + offset, n);
                                   });
        });
    server_.start();
  }
  [[nodiscard]] std::string url(int k) const { return server_.url("/song/" + std::to_string(k)); }
  [[nodiscard]] const std::string &bytes(int k) const {
    return songs_[static_cast<std::size_t>(k)];
  }

private:
  std::vector<std::string> songs_;
  testsupport::TestHttpServer server_;
};

struct NoTags final : downloader::Tagger {
  std::string tagFile(const downloader::DownloadRequest &, const std::string &,
                      os::StopToken) override {
    return {};
  }
};

std::map<std::string, std::string> taskStatuses(ServiceHarness &h) {
  std::map<std::string, std::string> out;
  auto v = util::json::parse(h.get("/api/tasks").body);
  if (v) {
    for (const auto &t : *v) {
      out[t["id"]] = t["status"];
    }
  }
  return out;
}

bool ended(const std::string &status) {
  return status == "completed" || status == "error" || status == "paused";
}

std::string readFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::chrono::seconds stressLength() {
  const char *s = std::getenv("YORVI_STRESS_SECONDS");
  return std::chrono::seconds(s != nullptr ? std::max(1, std::atoi(s)) : 40);
}

} // namespace

TEST(Stress, ServiceUnderPollingAndRandomActions) {
  const auto length = stressLength();
  testsupport::setDeadline(length + 80s);
  SongServer songs;
  downloader::EngineOptions options;
  options.tagger = std::make_shared<NoTags>();
  options.retryBackoff = 50ms;
  options.stallTimeout = 5s;
  ServiceHarness h(3, options);
  const std::string folder = h.dir().path() + "/songs";

  // The page's pollers: each reply within a few seconds, and always a whole list.
  std::atomic<bool> stopPolling{false};
  std::atomic<long> polls{0};
  std::atomic<long> badReplies{0};
  std::atomic<long> slowestMs{0};
  std::vector<os::Thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      while (!stopPolling.load()) {
        const auto start = std::chrono::steady_clock::now();
        const testsupport::Reply r = h.get("/api/tasks");
        const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        long seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
        }
        if (r.status != 200 || !util::json::parse(r.body)) {
          badReplies.fetch_add(1);
        }
        polls.fetch_add(1);
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // The user, at random but the same each run: orders, cancels, retries, clears, limits.
  std::mt19937 rng(20261218);
  std::map<std::string, int> songOf; // task id -> song
  std::map<std::string, int> actions;
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    const auto statuses = taskStatuses(h);
    std::vector<std::string> ids;
    for (const auto &[id, s] : statuses) {
      ids.push_back(id);
    }
    const auto pick = [&] { return ids[rng() % ids.size()]; };
    const unsigned roll = rng() % 100;
    if (roll < 40 && statuses.size() < 60) {
      const int k = static_cast<int>(rng() % kSongs);
      const std::string body = R"({"url":")" + songs.url(k) + R"(","fileName":")" + songName(k) +
                               R"(","format":")" + (k % 2 == 0 ? "mp3" : "flac") +
                               R"(","saveDir":")" + folder + R"("})";
      const testsupport::Reply r = h.post("/api/download", body);
      if (auto v = util::json::parse(r.body); r.status == 200 && v) {
        songOf[(*v)["id"].get<std::string>()] = k;
      }
      ++actions["download"];
    } else if (roll < 60 && !ids.empty()) {
      h.post("/api/cancel-task", R"({"id":")" + pick() + R"("})");
      ++actions["cancel"];
    } else if (roll < 78 && !ids.empty()) {
      h.post("/api/retry-task", R"({"id":")" + pick() + R"("})");
      ++actions["retry"];
    } else if (roll < 88) {
      h.post("/api/clear-tasks", "");
      ++actions["clear"];
    } else {
      h.post("/api/concurrency", R"({"maxConcurrent":)" + std::to_string(1 + rng() % 5) + "}");
      ++actions["concurrency"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
  }

  // Every task reaches an end: done, failed or paused.
  std::map<std::string, std::string> last;
  const auto drainEnd = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < drainEnd) {
    last = taskStatuses(h);
    if (std::ranges::all_of(last, [](const auto &t) { return ended(t.second); })) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  stopPolling.store(true);
  pollers.clear();

  for (const auto &[id, s] : last) {
    EXPECT_TRUE(ended(s)) << id << " (song " << songOf[id] << ") is still " << s;
  }
  EXPECT_EQ(badReplies.load(), 0);
  EXPECT_LT(slowestMs.load(), 5000) << "the task list took " << slowestMs.load() << " ms";
  EXPECT_GT(polls.load(), 100);
  EXPECT_GT(actions["download"], 20);
  EXPECT_GT(actions["cancel"], 5);

  // Final names hold whole songs; nothing temporary is left.
  int whole = 0;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    int k = -1;
    for (int i = 0; i < kSongs; ++i) {
      if (name == songFile(i)) {
        k = i;
      }
    }
    ASSERT_GE(k, 0) << "unexpected file " << name;
    EXPECT_EQ(readFile(entry.path()), songs.bytes(k)) << name << " is not the whole song";
    ++whole;
  }
  EXPECT_GT(whole, 0);
  std::cout << "[ stress ] " << polls.load() << " polls (slowest " << slowestMs.load() << " ms), "
            << songOf.size() << " orders, " << actions["cancel"] << " cancels, " << actions["retry"]
            << " retries, " << actions["clear"] << " clears, " << actions["concurrency"]
            << " limits, " << whole << " songs on disk\n";
}
