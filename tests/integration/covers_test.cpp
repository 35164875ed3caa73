// Cover look-ups against the fake platforms, and downloads that end tagged with what the
// look-ups found.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "downloader/lyrics.h"
#include "server/task_json.h"
#include "support/fake_env.h"
#include "support/service_harness.h"
#include "support/temp_dir.h"
#include "util/json.h"

using downloader::downloadImageBytes;
using downloader::FetchCoverBytes;
using platforms::searchKuGouCover;
using platforms::searchKuWoCover;
using platforms::searchNetEaseCover;
using testsupport::FakeEnv;

// The request log of the fake platforms is the real subject here: it shows which addresses were
// tried and in what order. It grows until clearRequests, so each group of checks clears it before
// counting again.
TEST(FetchCoverBytes, AttemptSequence) {
  FakeEnv f;
  const auto env = f.metadataEnv();
  const std::string b = f.base();

  // A 5,000-byte JPEG first; the searches still run; the NetEase 9,000-byte PNG wins after an
  // HTML page (KuGou) and a missing KuWo picture.
  std::string got = FetchCoverBytes(env, {.source = "kg",
                                          .songmid = "x",
                                          .title = "Cover",
                                          .singer = "Seq",
                                          .coverURL = b + "/img/jpeg-5000.jpg"});
  // The 5,000-byte JPEG is below 8 KiB (8,192), so it is only kept in reserve. The 9,000-byte PNG
  // passes that mark and is returned.
  EXPECT_EQ(got, fake::picture("png", 9000));
  EXPECT_EQ(f.targets("img"),
            (std::vector<std::string>{"/img/jpeg-5000.jpg", "/img/html-3000-400.jpg",
                                      "/img/png-9000.png"}));
  // The empty name covers the requests to every platform, so this shows that the search stops once
  // a large enough picture has arrived.
  EXPECT_EQ(f.targets("").back(), "/img/png-9000.png");
  // The KuWo image host was asked too; its size segment is raised only on the real host name.
  EXPECT_EQ(f.targets("kw-image"), std::vector<std::string>{"/star/albumcover/120/s4/missing.jpg"});

  // Nothing of 8 KiB: the first small picture comes back; a 900-byte PNG never does.
  f.fake().clearRequests();
  EXPECT_EQ(FetchCoverBytes(
                env, {.title = "Cover", .singer = "Small", .coverURL = b + "/img/jpeg-5000.jpg"}),
            fake::picture("jpeg", 5000));
  EXPECT_EQ(f.targets("img"), (std::vector<std::string>{"/img/jpeg-5000.jpg", "/img/gif-3000.gif",
                                                        "/img/png-900.png"}));
  // With no address of its own to try first, the 3,000-byte GIF found by the search becomes the
  // fallback.
  EXPECT_EQ(FetchCoverBytes(env, {.title = "Cover", .singer = "Small"}),
            fake::picture("gif", 3000));
  EXPECT_EQ(FetchCoverBytes(env, {.coverURL = b + "/img/png-900.png"}), "");

  // "{size}" asks for 400; an address that the upgrade changes gets one retry.
  f.fake().clearRequests();
  EXPECT_EQ(FetchCoverBytes(env, {.coverURL = b + "/img/jpeg-9000-{size}.jpg"}),
            fake::picture("jpeg", 9000));
  // The spaces around the address are trimmed before the request. HTML is not accepted as a
  // picture, so both attempts fail and the result is empty.
  EXPECT_EQ(FetchCoverBytes(env, {.coverURL = " " + b + "/img/html-2000-{size} "}), "");
  // One request for the JPEG, which succeeded at once, and two for the HTML page: the first try
  // and its single retry.
  EXPECT_EQ(f.targets("img"),
            (std::vector<std::string>{"/img/jpeg-9000-400.jpg", "/img/html-2000-400",
                                      "/img/html-2000-400"}));

  // A body above 8 MiB is cut there and still taken; a lying length keeps what arrived.
  EXPECT_EQ(FetchCoverBytes(env, {.coverURL = b + "/img/jpeg-9000000"}).size(), 8388608u);
  EXPECT_EQ(FetchCoverBytes(env, {.coverURL = b + "/img/liar-20000"}),
            fake::picture("jpeg", 20000));

  // Non-200 pictures are refused.
  f.fake().setFault("img", {.kind = "status", .status = 203});
  EXPECT_EQ(FetchCoverBytes(env, {.coverURL = b + "/img/jpeg-9000"}), "");
  f.fake().clearFaults();

  // No address, no words: no request at all.
  f.fake().clearRequests();
  // The title and singer hold only a space and empty brackets, which leaves no search words. A
  // source and songmid alone do not start a look-up.
  EXPECT_EQ(
      FetchCoverBytes(env, {.source = "kg", .songmid = "abc", .title = " （）", .singer = "【】"}),
      "");
  EXPECT_TRUE(f.fake().requests().empty());
}

TEST(FetchCoverBytes, SearchAddresses) {
  FakeEnv f;
  const auto env = f.metadataEnv();
  // The search functions return an address, not picture bytes, and an empty string when they find
  // none.
  EXPECT_EQ(searchKuGouCover(env, "Cover Kg"), f.base() + "/img/jpeg-20000-400.jpg");
  EXPECT_EQ(searchKuWoCover(env, "Cover Seq"), f.base() + "/star/albumcover/120/s4/missing.jpg");
  EXPECT_EQ(searchKuWoCover(env, "Cover Small"), f.base() + "/img/gif-3000.gif");
  EXPECT_EQ(searchNetEaseCover(env, "Cover Seq"), f.base() + "/img/png-9000.png");
  EXPECT_EQ(searchKuWoCover(env, "Apostrophe"), "");
  EXPECT_EQ(searchNetEaseCover(env, "Nothing Here"), "");
  const auto ua = f.fake().requests("kg").at(0).headers;
  EXPECT_EQ(ua.find("User-Agent")->second, "Mozilla/5.0");

  // The returned bytes are ignored; the call is made for the headers it sends. Picture requests
  // carry a full browser User-Agent and a Referer, while the KuGou search above sends only the
  // short form.
  downloadImageBytes(env, f.base() + "/img/png-2000.png");
  const auto img = f.fake().requests("img").back();
  EXPECT_EQ(img.headers.find("User-Agent")->second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(img.headers.find("Referer")->second, "https://y.qq.com/");
  EXPECT_EQ(downloadImageBytes(env, "::not an address::"), "");
}

// The 700 ms time-out is shorter than the 3,000 ms given to the faults, so a hanging service is
// cut off by the client and not by the fake server.
TEST(FetchCoverBytes, BrokenServicesEndInTime) {
  FakeEnv f(std::chrono::milliseconds(700));
  const auto env = f.metadataEnv();
  for (const char *kind : {"hang", "html", "empty", "huge", "truncated"}) {
    f.fake().clearFaults();
    // The picture host and the three search platforms all fail together, so no source is left that
    // could supply a cover and the result must be empty.
    for (const char *p : {"img", "kg", "kw", "wy"}) {
      f.fake().setFault(p, {.kind = kind, .ms = 3000});
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FetchCoverBytes(env, {.title = "Cover",
                                    .singer = "Seq",
                                    .coverURL = f.base() + "/img/jpeg-9000-{size}"}),
              "")
        << kind;
    // Each request is cut at the client's time-out; a 30 MB body arrives in time and takes
    // as long to decode as the machine needs.
    if (std::string_view(kind) != "huge") {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << kind;
    }
  }
}

namespace {

std::string run(const std::string &cmd) {
  return testsupport::runCommand(cmd);
}

// A failed import prints nothing to standard output, so the comparison with "1\n" fails and the
// tests are skipped. Python is not started if either program is absent.
bool haveTools() {
  return std::filesystem::exists("/usr/bin/ffmpeg") && std::filesystem::exists("/usr/bin/flac") &&
         run("/usr/bin/python3 -c 'import mutagen; print(1)' 2>/dev/null") == "1\n";
}

// The tasks once they have all ended (or after 20 s).
std::map<std::string, downloader::TaskInfo> waitFinished(downloader::Engine &engine,
                                                         const std::vector<std::string> &ids) {
  // Keyed by task ID, so a finished task seen again in a later round overwrites its entry and is
  // not counted twice.
  std::map<std::string, downloader::TaskInfo> done;
  // 1,000 rounds of 20 ms give the 20 s limit. Every ended task in the engine counts, not just the
  // given ids, so the engine should hold no others. After a time-out the map is short, which is
  // why callers check its size first.
  for (int i = 0; i < 1000 && done.size() < ids.size(); ++i) {
    for (const auto &t : engine.GetTasks()) {
      if (server::statusName(t.Status) == "completed" || server::statusName(t.Status) == "error") {
        done[t.ID] = t;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done;
}

} // namespace

// Through the real service: the page's order names the platform and the cover template; the
// finished files carry exactly what the fake platforms served.
TEST(TaggedDownloads, LyricAndCoverFromThePlatforms) {
  if (!haveTools()) {
    GTEST_SKIP() << "ffmpeg, flac or python3-mutagen missing (scripts/setup installs them)";
  }
  testsupport::TempDir media;
  // The commands are chained with &&, so the first failure stops the rest. The cover is made last,
  // and the size check on it below therefore also vouches for the two audio files.
  run("cd '" + media.path() +
      "' && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame "
      "-b:a 128k song.mp3 && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 "
      "-ar 44100 -c:a flac song.flac && ffmpeg -v error -y -f lavfi -i testsrc=s=300x300 -frames:v "
      "1 "
      "cover.png");
  FakeEnv f;
  f.fake().setAudioDir(media.path());
  // The harness receives a pointer to the fake environment, so f is declared first and is
  // destroyed after it.
  testsupport::ServiceHarness h(2, {}, &f);
  // The text mixes Chinese, angle brackets and an ampersand, so any escaping or encoding slip
  // between the platform reply and the tags shows up as a difference.
  const std::string lyric = "[00:01.000]毫秒标签\n[00:02.500]second <line> & more\n";
  const std::string cover = testsupport::readFile(media.file("cover.png"));
  ASSERT_GT(cover.size(), 1024u);

  struct Case {
    std::string file, format;
  } cases[] = {{"song.mp3", "mp3"}, {"song.flac", "flac"}};
  std::vector<std::string> ids;
  for (const auto &c : cases) {
    util::json::Value order = {{"url", f.base() + "/audio/" + c.file},
                               {"title", "晴天"},
                               {"singer", "周杰伦"},
                               {"format", c.format},
                               {"source", "wy"},
                               {"songmid", "4001"},
                               {"coverUrl", f.base() + "/audio/cover.png"},
                               {"saveDir", h.dir().file("out")},
                               {"embedCover", true},
                               {"embedLyrics", true},
                               {"saveLrcFile", true}};
    auto r = h.post("/api/download", util::json::encode(order));
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(util::json::parse(r.body)->at("id").get<std::string>());
  }
  auto done = waitFinished(h.engine(), ids);
  // Must come before the loop: done[id] would silently insert an empty task for an id that never
  // finished.
  ASSERT_EQ(done.size(), 2u);
  // sha256sum prints the digest and then the file name; the first 64 characters are the digest.
  // Comparing it with the embedded picture shows that the cover was stored byte for byte, not
  // re-encoded.
  const std::string coverSum = run("sha256sum '" + media.file("cover.png") + "'").substr(0, 64);
  for (const auto &id : ids) {
    const auto &t = done[id];
    ASSERT_EQ(server::statusName(t.Status), "completed") << t.ErrorMsg;
    // The tags are read back by a separate Python script, so the check does not rest on the
    // program's own tag code. YORVI_TESTS_DIR must expand to a string literal, since it is joined
    // to its neighbours at compile time.
    auto v = util::json::parse(
        run("/usr/bin/python3 " YORVI_TESTS_DIR "/tools/readback.py '" + t.SavePath + "'"));
    ASSERT_TRUE(v) << t.SavePath;
    if (t.SavePath.ends_with(".mp3")) {
      // USLT keeps the lyric as one text with its time tags. SYLT holds the same lines split up,
      // with the times in milliseconds: [00:02.500] becomes 2500.
      EXPECT_EQ((*v)["USLT"]["text"], lyric);
      EXPECT_EQ((*v)["SYLT"]["lines"],
                util::json::Value::parse(R"([["毫秒标签",1000],["second <line> & more",2500]])"));
      EXPECT_EQ((*v)["APIC"]["mime"], "image/png");
      EXPECT_EQ((*v)["APIC"]["sha256"], coverSum);
    } else {
      bool hasLyrics = false;
      // FLAC comments are a list of name and value pairs in no promised order, so the loop accepts
      // a match at any position.
      for (const auto &kv : (*v)["comments"]) {
        hasLyrics |= kv[0] == "LYRICS" && kv[1] == lyric;
      }
      EXPECT_TRUE(hasLyrics) << (*v)["comments"].dump();
      ASSERT_EQ((*v)["pictures"].size(), 1u);
      EXPECT_EQ((*v)["pictures"][0]["sha256"], coverSum);
      EXPECT_EQ((*v)["pictures"][0]["width"], 300);
      EXPECT_EQ((*v)["verified"], true);
    }
    EXPECT_EQ((*v)["decodes"], true);
    // The sidecar shares the audio file's path and base name, with only the extension replaced,
    // and holds the lyric with its time tags unchanged.
    std::string sidecar = t.SavePath.substr(0, t.SavePath.rfind('.')) + ".lrc";
    EXPECT_EQ(testsupport::readFile(sidecar), lyric);
  }
}

// Look-up services that hang: the download still ends "completed", within the clients' time-outs,
// and untagged where nothing came.
TEST(TaggedDownloads, HangingLookupsDelayButNeverStopADownload) {
  if (!haveTools()) {
    GTEST_SKIP() << "ffmpeg, flac or python3-mutagen missing (scripts/setup installs them)";
  }
  testsupport::TempDir media;
  run("cd '" + media.path() +
      "' && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame "
      "-b:a 128k song.mp3");
  FakeEnv f(std::chrono::milliseconds(500));
  f.fake().setAudioDir(media.path());
  // All lyric, search and picture services hang, but the audio route has no fault, so the song
  // itself can still be transferred.
  for (const char *p : {"kg-lyric", "kw-lyric", "wy-lyric", "tx-lyric", "kg", "kw", "wy", "img"}) {
    f.fake().setFault(p, {.kind = "hang", .ms = 3000});
  }
  testsupport::ServiceHarness h(1, {}, &f);
  // The {size} in the cover address matters for the timing: filling it in changes the address,
  // which earns the failed request a retry and brings the cover requests to five.
  util::json::Value order = {{"url", f.base() + "/audio/song.mp3"},
                             {"title", "晴天"},
                             {"singer", "周杰伦"},
                             {"source", "kg"},
                             {"songmid", "C0000000000000000000000000000001"},
                             {"coverUrl", f.base() + "/img/jpeg-9000-{size}"},
                             {"saveDir", h.dir().file("out")},
                             {"embedCover", true},
                             {"embedLyrics", true}};
  const auto start = std::chrono::steady_clock::now();
  auto r = h.post("/api/download", util::json::encode(order));
  ASSERT_EQ(r.status, 200) << r.body;
  auto done = waitFinished(h.engine(), {util::json::parse(r.body)->at("id").get<std::string>()});
  ASSERT_EQ(done.size(), 1u);
  const auto &t = done.begin()->second;
  EXPECT_EQ(server::statusName(t.Status), "completed") << t.ErrorMsg;
  // 4 lyric and 5 cover requests at 0.5 s each, plus the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  auto v = util::json::parse(
      run("/usr/bin/python3 " YORVI_TESTS_DIR "/tools/readback.py '" + t.SavePath + "'"));
  ASSERT_TRUE(v);
  // An exact list: title and artist come from the order itself, and the failed look-ups must leave
  // no empty lyric or picture frame behind.
  EXPECT_EQ((*v)["frames"], util::json::Value::parse(R"(["TIT2","TPE1"])"));
  EXPECT_EQ((*v)["decodes"], true);
}
