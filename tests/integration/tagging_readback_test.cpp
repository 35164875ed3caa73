// Files tagged by the pipeline, read back by tools nobody on this team wrote: mutagen,
// metaflac, flac -t, ffmpeg and ffprobe (Debian packages installed by scripts/setup).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "downloader/engine.h"
#include "downloader/tagging.h"
#include "os/stop.h"
#include "server/task_json.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "util/json.h"

using downloader::DownloadRequest;
using util::json::Value;

namespace {

std::string run(const std::string &cmd) {
  return testsupport::runCommand(cmd);
}

// mutagen has no program to look for, so it is tested by importing it; a failed import prints
// nothing to stdout, which is not "1\n".
bool haveTools() {
  return std::filesystem::exists("/usr/bin/ffmpeg") &&
         std::filesystem::exists("/usr/bin/metaflac") && std::filesystem::exists("/usr/bin/flac") &&
         run("/usr/bin/python3 -c 'import mutagen; print(1)' 2>/dev/null") == "1\n";
}

// The path stands between single quotes in a shell command, so it must not contain one. Output
// that is no JSON fails the test and gives a null value.
Value readback(const std::string &path) {
  auto v = util::json::parse(
      run("/usr/bin/python3 " YORVI_TESTS_DIR "/tools/readback.py '" + path + "'"));
  EXPECT_TRUE(v) << path;
  return v ? *v : Value();
}

// Hands the pipeline a fixed lyric and cover, and counts the look-ups.
struct FixedLookup final : downloader::MetadataLookup {
  // An empty string stands for nothing found.
  std::string lyric, cover;
  int lyricCalls = 0, coverCalls = 0;
  std::string FetchLyric(os::StopToken, const downloader::SongRef &) override {
    ++lyricCalls;
    return lyric;
  }
  std::string FetchCoverBytes(os::StopToken, const downloader::SongRef &) override {
    ++coverCalls;
    return cover;
  }
};

class TaggingReadback : public testing::Test {
protected:
  // Makes the audio and pictures afresh for each test. The skip returns from here, and gtest then
  // leaves out the test body.
  void SetUp() override {
    if (!haveTools()) {
      GTEST_SKIP() << "ffmpeg, flac or python3-mutagen missing (scripts/setup installs them)";
    }
    const std::string d = dir_.path();
    // Joined with &&, so cover.jpg, the last product, is made only if all the steps before it
    // worked. The two pictures differ in size and format, which lets the tests tell them apart.
    run("cd '" + d +
        "' && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=2 -c:a "
        "libmp3lame -b:a 128k plain.mp3 && ffmpeg -v error -y -f lavfi -i "
        "sine=frequency=440:duration=2 -ar 44100 -c:a pcm_s16le tone.wav && flac -s -f -o "
        "plain.flac tone.wav && ffmpeg -v error -y -f lavfi -i testsrc=s=320x240 -frames:v 1 "
        "cover.png && ffmpeg -v error -y -f lavfi -i testsrc=s=300x200 -frames:v 1 cover.jpg");
    png_ = testsupport::readFile(dir_.file("cover.png"));
    jpg_ = testsupport::readFile(dir_.file("cover.jpg"));
    ASSERT_GT(png_.size(), 1000u);
    ASSERT_GT(jpg_.size(), 1000u);
  }

  DownloadRequest order() const {
    DownloadRequest o;
    // The note is U+1F3B5, beyond 16 bits: the UTF-16 of an ID3v2.3 frame needs the pair D83C DFB5
    // for it.
    o.Title = "晴天 🎵";
    o.Singer = "周杰伦";
    o.Album = "叶惠美";
    o.EmbedCover = true;
    o.EmbedLyrics = true;
    return o;
  }

  testsupport::TempDir dir_;
  std::string png_, jpg_;
  // [ti:] is no lyric line, and the second text has two times, so the SYLT checks expect three
  // lines, at 1500, 3200 and 5000 ms.
  const std::string lyric_ =
      "[ti:晴天]\n[00:01.50]故事的小黄花\n[00:03.20][00:05.00]从出生那年就飘着\n";
};

} // namespace

TEST_F(TaggingReadback, Mp3FramesAsPlayersReadThem) {
  auto lookup = std::make_shared<FixedLookup>();
  lookup->lyric = lyric_;
  lookup->cover = png_;
  downloader::TagPipeline pipeline(lookup);
  const std::string audio = testsupport::readFile(dir_.file("plain.mp3"));
  // Files as players meet them: a v2.4 tag with footer, ID3v1 at the end, two tags in a row.
  const std::string v24 = std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10) + "abcde" +
                          std::string("3DI\x04\x00\x10\x00\x00\x00\x05", 10);
  // The length is given because the literal holds zero bytes, at which a plain conversion would
  // stop. This tag is a bare header with size 0.
  const std::string v23 = std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
  // An ID3v1 tag is the last 128 bytes of a file, starting with "TAG": 3 + 125.
  const std::string v1 = "TAG" + std::string(125, ' ');
  // The footer case starts with 10 bytes of header, 5 of content and 10 of footer. The size field
  // says 5, leaving out header and footer, so all 25 must go for the old tag to vanish.
  struct Case {
    std::string name, content;
    bool keepsV1;
  } cases[] = {
      {"a.mp3", audio, false},
      {"footer.MP3", v24 + audio, false},
      {"v1.mp3", audio + v1, true},
  };
  for (const auto &c : cases) {
    const std::string path = dir_.file(c.name);
    testsupport::writeFile(path, c.content);
    auto o = order();
    o.SaveLrcFile = true;
    pipeline.tagFile(o, path, {});
    Value r = readback(path);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r["version"], Value::parse("[2,3,0]"));
    EXPECT_EQ(r["frames"], Value::parse(R"(["TIT2","TPE1","TALB","USLT","SYLT","APIC"])"));
    EXPECT_EQ(r["TIT2"], "晴天 🎵");
    EXPECT_EQ(r["TPE1"], "周杰伦");
    EXPECT_EQ(r["TALB"], "叶惠美");
    EXPECT_EQ(r["USLT"]["text"], lyric_);
    EXPECT_EQ(r["USLT"]["lang"], "chi");
    // Format 2 means that times are in milliseconds.
    EXPECT_EQ(r["SYLT"]["format"], 2);
    EXPECT_EQ(r["SYLT"]["lines"],
              Value::parse(R"([["故事的小黄花",1500],["从出生那年就飘着",3200],)"
                           R"(["从出生那年就飘着",5000]])"));
    EXPECT_EQ(r["APIC"]["mime"], "image/png");
    // Picture type 3 is the front cover.
    EXPECT_EQ(r["APIC"]["type"], 3);
    EXPECT_EQ(r["APIC"]["size"], png_.size());
    EXPECT_EQ(r["id3v1"], c.keepsV1);
    EXPECT_EQ(r["decodes"], true);
    EXPECT_EQ(r["title"], "晴天 🎵");
    EXPECT_EQ(testsupport::readFile(downloader::sidecarPath(path)), lyric_);
  }
  // Two tags in a row: the first is replaced, the second stays behind the new one.
  const std::string two = dir_.file("two.mp3");
  testsupport::writeFile(two, v23 + v23 + audio);
  pipeline.tagFile(order(), two, {});
  const std::string bytes = testsupport::readFile(two);
  const std::string tag = bytes.substr(0, 10);
  // ID3 sizes keep 7 bits per byte, high byte first: 00 00 02 01 is 2 × 128 + 1 = 257. The top
  // bits are zero, so a signed char does no harm.
  const std::size_t size = (tag[6] << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9];
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole binary file.
  EXPECT_TRUE(bytes.substr(10 + size) == v23 + audio);
}

TEST_F(TaggingReadback, Mp3SwitchesDecideLookupsAndFrames) {
  auto lookup = std::make_shared<FixedLookup>();
  lookup->lyric = lyric_;
  lookup->cover = jpg_;
  downloader::TagPipeline pipeline(lookup);
  const std::string path = dir_.file("song.mp3");
  testsupport::writeFile(path, testsupport::readFile(dir_.file("plain.mp3")));

  // Lyric in the order, both lyric switches off, cover off: no look-up at all, no side-car.
  auto o = order();
  o.Lyric = "[00:01.00]own";
  o.EmbedLyrics = false;
  o.EmbedCover = false;
  // An empty field gives no frame: TALB is missing from the list below.
  o.Album = "";
  pipeline.tagFile(o, path, {});
  EXPECT_EQ(lookup->lyricCalls, 0);
  EXPECT_EQ(lookup->coverCalls, 0);
  EXPECT_FALSE(testsupport::exists(dir_.file("song.lrc")));
  Value r = readback(path);
  EXPECT_EQ(r["frames"], Value::parse(R"(["TIT2","TPE1"])"));

  // Side-car only: the lyric is fetched and saved, nothing embedded.
  o = order();
  o.EmbedLyrics = false;
  o.SaveLrcFile = true;
  // The same file is tagged again, so the list below also shows that the frames of the first pass
  // were replaced and not added to.
  pipeline.tagFile(o, path, {});
  // order() carries no lyric, which is why this pass asks for one.
  EXPECT_EQ(lookup->lyricCalls, 1);
  EXPECT_EQ(testsupport::readFile(dir_.file("song.lrc")), lyric_);
  r = readback(path);
  EXPECT_EQ(r["frames"], Value::parse(R"(["TIT2","TPE1","TALB","APIC"])"));
  EXPECT_EQ(r["APIC"]["mime"], "image/jpeg");
  EXPECT_EQ(r["decodes"], true);
}

TEST_F(TaggingReadback, FlacBlocksCommentsAndPicture) {
  const std::string path = dir_.file("song.flac");
  testsupport::writeFile(path, testsupport::readFile(dir_.file("plain.flac")));
  // As players meet them: SEEKTABLE, two PADDING blocks, an old TITLE and a picture.
  run("metaflac --add-seekpoint=1s --set-tag=TITLE=Old --import-picture-from='" +
      dir_.file("cover.jpg") + "' --add-padding=512 '" + path + "'");
  Value before = readback(path);
  // Without a picture here, finding exactly one later would not show that the old one was
  // replaced.
  ASSERT_EQ(before["pictures"].size(), 1u);

  auto lookup = std::make_shared<FixedLookup>();
  lookup->lyric = lyric_;
  lookup->cover = png_;
  downloader::TagPipeline pipeline(lookup);
  pipeline.tagFile(order(), path, {});
  Value r = readback(path);
  std::vector<std::string> kinds;
  for (const auto &b : r["blocks"]) {
    kinds.push_back(b.get<std::string>());
  }
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "0 (STREAMINFO)");
  // The new comment and picture blocks come last, after the blocks that were kept.
  EXPECT_EQ(kinds[kinds.size() - 2], "4 (VORBIS_COMMENT)");
  EXPECT_EQ(kinds.back(), "6 (PICTURE)");
  int paddings = 0;
  for (const auto &k : kinds) {
    paddings += k == "1 (PADDING)";
    EXPECT_NE(k, "2 (APPLICATION)");
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "6 (PICTURE)"), 1);
  EXPECT_GE(paddings, 1);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "3 (SEEKTABLE)"), kinds.end());
  const auto &c = r["comments"];
  ASSERT_GE(c.size(), 6u);
  // n is unsigned, so n - 6 would wrap round on a shorter list. Counting from the end passes over
  // whatever comments stood in front already.
  const std::size_t n = c.size();
  // The old comment stays, and the new TITLE is added after it.
  EXPECT_EQ(c[n - 6], Value::parse(R"(["TITLE","Old"])")) << c.dump();
  EXPECT_EQ(c[n - 5], Value::parse(R"(["TITLE","晴天 🎵"])"));
  EXPECT_EQ(c[n - 4], Value::parse(R"(["ARTIST","周杰伦"])"));
  EXPECT_EQ(c[n - 3], Value::parse(R"(["ALBUM","叶惠美"])"));
  EXPECT_EQ(c[n - 2][0], "LYRICS");
  EXPECT_EQ(c[n - 2][1], lyric_);
  EXPECT_EQ(c[n - 1][0], "UNSYNCEDLYRICS");
  ASSERT_EQ(r["pictures"].size(), 1u);
  const auto &p = r["pictures"][0];
  EXPECT_EQ(p["type"], 3);
  EXPECT_EQ(p["mime"], "image/png");
  EXPECT_EQ(p["desc"], "Front Cover");
  EXPECT_EQ(p["width"], 320);
  EXPECT_EQ(p["height"], 240);
  EXPECT_EQ(p["depth"], 32);
  EXPECT_EQ(p["size"], png_.size());
  EXPECT_EQ(r["verified"], true);
  EXPECT_EQ(r["decodes"], true);

  // No cover found: the old picture goes and none comes.
  lookup->cover.clear();
  pipeline.tagFile(order(), path, {});
  r = readback(path);
  EXPECT_EQ(r["pictures"].size(), 0u);
  EXPECT_EQ(r["verified"], true);
}

TEST_F(TaggingReadback, EveryFinishedDownloadIsTagged) {
  const std::string audio = testsupport::readFile(dir_.file("plain.mp3"));
  testsupport::TestHttpServer server;
  server.http().Get("/song.mp3", [&audio](const httplib::Request &, httplib::Response &res) {
    res.set_content(audio, "audio/mpeg");
  });
  server.start();
  auto lookup = std::make_shared<FixedLookup>();
  lookup->cover = jpg_;
  downloader::EngineOptions options;
  options.lookup = lookup;
  downloader::Engine engine(1, options);
  auto o = order();
  o.URL = server.url("/song.mp3");
  o.SaveDir = dir_.file("out");
  // The look-up's own lyric is left empty, so the USLT and SYLT frames below can only come from
  // this one.
  o.Lyric = lyric_;
  const auto id = engine.Enqueue(o).ID;
  downloader::TaskInfo done;
  // The download runs on after Enqueue returns, so the task is polled: at most 500 × 20 ms, about
  // 10 s.
  for (int i = 0; i < 500; ++i) {
    for (const auto &t : engine.GetTasks()) {
      if (t.ID == id) {
        done = t;
      }
    }
    if (server::statusName(done.Status) == "completed" ||
        server::statusName(done.Status) == "error") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server::statusName(done.Status), "completed") << done.ErrorMsg;
  EXPECT_EQ(lookup->lyricCalls, 0); // the order carried its lyric
  // Read as soon as the task shows completed, so the tags must be in the file before the status
  // changes.
  Value r = readback(done.SavePath);
  EXPECT_EQ(r["frames"], Value::parse(R"(["TIT2","TPE1","TALB","USLT","SYLT","APIC"])"));
  EXPECT_EQ(r["decodes"], true);
}

TEST_F(TaggingReadback, Mp3WriteFailureIsLogged) {
  // A directory under the file's name makes reading fail even for root, which file permissions
  // would not do.
  std::filesystem::create_directory(dir_.file("folder.mp3"));
  downloader::TagPipeline pipeline(std::make_shared<downloader::NoMetadataLookup>());
  // The failure is reported on stderr, so capturing must begin before tagFile.
  testing::internal::CaptureStderr();
  pipeline.tagFile(order(), dir_.file("folder.mp3"), {});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" MP3 标签写入失败: " + dir_.file("folder.mp3") + ": read "),
            std::string::npos)
      << log;
}
