// The audio check judged on files made here from noise with ffmpeg's encoders, and its
// place after downloads and behind the service's routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "audio_check/analysis.h"
#include "downloader/engine.h"
#include "os/stop.h"
#include "support/service_harness.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "util/json.h"

namespace {

using audio_check::Verdict;
using testsupport::readFile;

// The tests of this fixture share one temporary directory of encoded files, made once for the
// suite. They read those files by name; a test that needs a variant writes it beside them under a
// name of its own, so the shared ones stay unchanged for the tests that follow.
class AudioCheck : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The pipeline's exit status is grep's, so this is non-zero when ffmpeg is absent as well as
    // when it lacks the encoder. Returning here leaves dir_ null, which SetUp reads as the sign to
    // skip.
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libmp3lame") != 0) {
      return;
    }
    dir_ = new testsupport::TempDir();
    // 24 s of pink noise stands in for full-band music; every fake is made from it.
    const std::string noise = "-f lavfi -i anoisesrc=color=pink:amplitude=0.5:duration=24";
    // The steps are joined by &&, so a failing one ends the chain, and every derived file comes
    // after its source. $F stays unquoted so that the shell splits it into the command and its
    // options. A fake is an MP3 decoded back to FLAC: the container is lossless, but the sound
    // keeps the cut-off of the MP3 encoder. re320.mp3 does the same inside a larger MP3.
    testsupport::runCommand(
        "cd '" + dir_->path() + "' && F='ffmpeg -v error -y' && " + "$F " + noise +
        " -ac 2 -sample_fmt s16 genuine.flac && " +
        "$F -i genuine.flac -c:a libmp3lame -b:a 128k m128.mp3 && " +
        "$F -i m128.mp3 -sample_fmt s16 fake128.flac && " +
        "$F -i genuine.flac -c:a libmp3lame -b:a 320k m320.mp3 && " +
        "$F -i m320.mp3 -sample_fmt s16 fake320.flac && " +
        "$F -i m128.mp3 -af volume=-30dB -sample_fmt s16 quiet128.flac && " +
        "$F -i m128.mp3 -c:a libmp3lame -b:a 320k re320.mp3 && " +
        "$F -i genuine.flac -c:a libmp3lame -q:a 0 v0.mp3 && " +
        // A master that rolls off steeply but smoothly from 12 kHz (72 dB per octave).
        "$F -i genuine.flac -af lowpass=f=12000,lowpass=f=12000,lowpass=f=12000,"
        "lowpass=f=12000,lowpass=f=12000,lowpass=f=12000 -sample_fmt s16 rolloff.flac && " +
        "$F -f lavfi -i anoisesrc=color=pink:amplitude=0.5:duration=12:sample_rate=96000 "
        "-ac 2 -sample_fmt s32 -bits_per_raw_sample 24 hires.flac && " +
        "$F -f lavfi -i anoisesrc=color=pink:amplitude=0.5:duration=12:sample_rate=48000 "
        "-ac 1 -sample_fmt s16 mono48.flac && " +
        "$F -f lavfi -i anullsrc=r=44100:cl=stereo -t 8 -sample_fmt s16 silence.flac && " +
        "$F -f lavfi -i anoisesrc=color=pink:duration=1 -sample_fmt s16 short.flac && " +
        "head -c 200000 genuine.flac > truncated.flac && " +
        "(printf '\\377\\373\\220\\000'; head -c 100000 /dev/urandom) > garbage.mp3 && " +
        "printf 'fLaC' > stub.flac && : > empty.mp3 && echo hello > text.mp3");
  }
  static void TearDownTestSuite() {
    // Also right when the suite was skipped: deleting a null pointer does nothing.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (dir_ == nullptr) {
      // A skip raised in SetUp keeps the test body from running, so the bodies may use dir_
      // without checking it.
      GTEST_SKIP() << "ffmpeg with libmp3lame missing (scripts/setup installs it)";
    }
  }
  static std::string file(const std::string &name) { return dir_->file(name); }
  static testsupport::TempDir *dir_;
};
testsupport::TempDir *AudioCheck::dir_ = nullptr;

TEST_F(AudioCheck, VerdictsOnMadeFiles) {
  struct Case {
    const char *file;
    std::vector<Verdict> verdicts;
    int cutoffLo, cutoffHi; // 0, 0: no cut-off
    int suggested;          // -1: not checked
  };
  // A cut-off alone does not make a fake. m128.mp3 and re320.mp3 are both expected to end near 16
  // kHz, but the first is an MP3 of 128 kbit/s, where that is normal, and the second claims 320. A
  // lower bound of 0 with a higher upper one, as for v0.mp3, accepts no cut-off at all or one up
  // to that limit.
  const Case cases[] = {
      {"genuine.flac", {Verdict::Genuine}, 0, 0, 0},
      {"fake128.flac", {Verdict::Transcoded}, 15500, 17500, 128},
      {"fake320.flac", {Verdict::Uncertain, Verdict::Transcoded}, 19000, 20800, -1},
      {"rolloff.flac", {Verdict::Genuine}, 0, 0, 0},
      {"quiet128.flac", {Verdict::Transcoded}, 15500, 17500, 128},
      {"m320.mp3", {Verdict::Genuine}, 0, 20800, -1},
      {"re320.mp3", {Verdict::Transcoded}, 15500, 17500, 128},
      {"v0.mp3", {Verdict::Genuine}, 0, 21000, -1},
      {"m128.mp3", {Verdict::Genuine}, 15500, 17500, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const audio_check::Report r = audio_check::analyseFile(file(c.file));
    EXPECT_NE(std::ranges::find(c.verdicts, r.verdict), c.verdicts.end())
        << audio_check::verdictName(r.verdict) << ": " << r.detail;
    EXPECT_GE(r.cutoffHz, c.cutoffLo);
    EXPECT_LE(r.cutoffHz, c.cutoffHi);
    // Here 0 is a real expectation, that no bitrate is suggested; a negative value leaves the
    // field unchecked.
    if (c.suggested >= 0) {
      EXPECT_EQ(r.suggestedKbps, c.suggested);
    }
    EXPECT_FALSE(r.detail.empty());
  }
  // The measured bitrates of MP3 files.
  const audio_check::Report cbr = audio_check::analyseFile(file("re320.mp3"));
  // The bitrate comes from the file as it is encoded now, not from its history: 320, although the
  // sound went through 128 before.
  EXPECT_EQ(cbr.declaredKbps, 320);
  EXPECT_FALSE(cbr.vbr);
  const audio_check::Report vbr = audio_check::analyseFile(file("v0.mp3"));
  EXPECT_TRUE(vbr.vbr);
  // A variable-bitrate file has no single rate to declare, so that field must be 0 and the average
  // carries the figure.
  EXPECT_EQ(vbr.declaredKbps, 0);
  EXPECT_GT(vbr.averageKbps, 64);
}

// analyseFile has to return a report for each of these inputs, even a missing file or a directory,
// and to explain itself in detail. Damage alone is no reason to fail: truncated.flac still holds
// its first 200000 bytes, enough audio for a verdict, while garbage.mp3 has an opening that looks
// like a frame but nothing to decode after it.
TEST_F(AudioCheck, OddInputEndsInAVerdictOrAClearFailure) {
  struct Case {
    std::string file;
    std::vector<Verdict> verdicts;
  };
  const Case cases[] = {
      {"hires.flac", {Verdict::Genuine, Verdict::Uncertain}},
      {"mono48.flac", {Verdict::Genuine}},
      {"silence.flac", {Verdict::Uncertain}},
      {"short.flac", {Verdict::Genuine, Verdict::Uncertain}},
      {"truncated.flac", {Verdict::Genuine}},
      {"garbage.mp3", {Verdict::Failed}},
      {"stub.flac", {Verdict::Failed}},
      {"empty.mp3", {Verdict::Failed}},
      {"text.mp3", {Verdict::Failed}},
      {"missing.flac", {Verdict::Failed}},
      {"", {Verdict::Failed}}, // the folder itself
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const audio_check::Report r = audio_check::analyseFile(file(c.file));
    EXPECT_NE(std::ranges::find(c.verdicts, r.verdict), c.verdicts.end())
        << audio_check::verdictName(r.verdict) << ": " << r.detail;
    EXPECT_FALSE(r.detail.empty());
  }
  const audio_check::Report hires = audio_check::analyseFile(file("hires.flac"));
  EXPECT_EQ(hires.sampleRate, 96000);
  EXPECT_EQ(hires.bitsPerSample, 24);
}

TEST_F(AudioCheck, StopsWhenAskedAndWithinItsBudget) {
  os::StopSource stop;
  // Requested before the call, so the analysis meets a token that is already stopped and must give
  // Failed, not a verdict on a file that would otherwise pass as genuine.
  stop.request_stop();
  EXPECT_EQ(audio_check::analyseFile(file("genuine.flac"), stop.get_token()).verdict,
            Verdict::Failed);
  audio_check::Options tight;
  // A budget of zero has run out at the start. The empty token passed below cannot be stopped, so
  // the budget alone causes the failure.
  tight.budget = std::chrono::milliseconds(0);
  EXPECT_EQ(audio_check::analyseFile(file("genuine.flac"), {}, tight).verdict, Verdict::Failed);
}

// 16 GiB, or 17179869184 bytes. The operand is 64 bits wide before the shift because 16 << 30 does
// not fit an int.
constexpr std::uint64_t kHuge = std::uint64_t{16} << 30;

// A copy of the FLAC `from` whose STREAMINFO claims `total` samples (36 bits at bytes 21-25).
void claimSamples(const std::string &from, const std::string &to, std::uint64_t total) {
  std::string b = readFile(from);
  // A failed ASSERT leaves just this helper, not the calling test; the copy is then not written.
  ASSERT_EQ(b.substr(0, 4), "fLaC");
  // The sample count begins in the middle of a byte: the upper four bits of byte 21 belong to the
  // bits-per-sample field and are kept, the lower four take bits 32 to 35 of total. The rest
  // follows in big-endian order. A total of 2^30 gives a low half of 0 and then 40 00 00 00; 2^36
  // - 1 sets all 36 bits.
  b[21] = static_cast<char>((static_cast<unsigned char>(b[21]) & 0xF0) | ((total >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) {
    b[static_cast<std::size_t>(22 + i)] = static_cast<char>((total >> (24 - 8 * i)) & 0xFF);
  }
  testsupport::writeFile(to, b);
}

// A copy of `from` with 16 GB of PADDING blocks (holes, 16 MB each) after its STREAMINFO.
void padHugely(const std::string &from, const std::string &to) {
  std::string b = readFile(from);
  // The top bit of a metadata block's first byte marks the last block. STREAMINFO is no longer
  // last once padding follows, so its mark is cleared. If it was the only block, the final padding
  // block takes the mark over; otherwise the blocks copied from the source keep their own.
  const bool onlyBlock = (static_cast<unsigned char>(b[4]) & 0x80) != 0;
  b[4] = static_cast<char>(static_cast<unsigned char>(b[4]) & 0x7F);
  std::ofstream out(to, std::ios::binary);
  // 42 bytes are the 4 of the "fLaC" marker, the 4 of the block header and the 34 of STREAMINFO.
  out.write(b.data(), 42);
  // The largest length a block's 24-bit size field can hold. kHuge divided by it gives 1024 whole
  // blocks.
  constexpr std::uint64_t kBlock = 0xFFFFFF;
  const std::uint64_t blocks = kHuge / kBlock;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const char head[4] = {static_cast<char>(i + 1 == blocks && onlyBlock ? 0x81 : 0x01), '\xFF',
                          '\xFF', '\xFF'};
    out.write(head, 4);
    // Seeking past the end writes nothing, so a file system with sparse files stores only the
    // headers. The write after the loop is what makes the last hole count towards the file's
    // length.
    out.seekp(static_cast<std::streamoff>(kBlock), std::ios::cur);
  }
  out.write(b.data() + 42, static_cast<std::streamsize>(b.size() - 42));
}

// A copy of `from` followed by zeros (a hole) up to 16 GB.
void zeroTail(const std::string &from, const std::string &to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  // The added length reads as zeros, so the decoder finds the complete original audio first and
  // then no further frame.
  std::filesystem::resize_file(to, kHuge);
}

// The header's length only places the stretches: a claim of 2^36 samples reads what is there.
TEST_F(AudioCheck, HeaderLengthIsOnlyAHint) {
  struct Case {
    const char *file;
    Verdict verdict;
    int cutoffLo, cutoffHi;
  };
  const Case cases[] = {
      {"fake128.flac", Verdict::Transcoded, 15500, 17500},
      {"genuine.flac", Verdict::Genuine, 0, 0},
      {"quiet128.flac", Verdict::Transcoded, 15500, 17500},
  };
  for (const Case &c : cases) {
    // The first total is the largest that 36 bits can hold, the second a smaller one that is still
    // hours of sound for a file of 24 seconds at most. Both must give the verdict and the cut-off
    // range that the same file gets with its true header.
    for (const std::uint64_t total : {(std::uint64_t{1} << 36) - 1, std::uint64_t{1} << 30}) {
      SCOPED_TRACE(std::string(c.file) + " claiming " + std::to_string(total));
      const std::string claimed = file("claims-" + std::string(c.file));
      claimSamples(file(c.file), claimed, total);
      const audio_check::Report r = audio_check::analyseFile(claimed);
      EXPECT_EQ(r.verdict, c.verdict) << r.detail;
      EXPECT_GE(r.cutoffHz, c.cutoffLo);
      EXPECT_LE(r.cutoffHz, c.cutoffHi);
    }
  }
}

// Gigabytes of zeros after the audio or of padding before it: the check ends at its
// deadline and says so, never vouching for the file.
TEST_F(AudioCheck, HugeFilesEndAtTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char *name;
    void (*make)(const std::string &, const std::string &);
  };
  // Both helpers share one signature, so the table can hold them as plain function pointers. One
  // puts the bulk after the audio, the other before it, which leaves the decoder searching at
  // different stages.
  const Case cases[] = {{"tail.flac", zeroTail}, {"padded.flac", padHugely}};
  audio_check::Options opt;
  opt.budget = 1500ms;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    c.make(file("genuine.flac"), path);
    // Makes sure the file really is huge, since a small one would pass the time check for the
    // wrong reason. tail.flac is exactly kHuge long and padded.flac slightly longer, so the 32 MiB
    // of slack is ample.
    ASSERT_GT(std::filesystem::file_size(path), kHuge - (std::uint64_t{32} << 20));
    const auto start = std::chrono::steady_clock::now();
    const audio_check::Report r = audio_check::analyseFile(path, {}, opt);
    // The extra second allows for opening the file and for noticing the deadline between two
    // reads.
    EXPECT_LT(std::chrono::steady_clock::now() - start, opt.budget + 1s);
    EXPECT_TRUE(r.verdict == Verdict::Uncertain || r.verdict == Verdict::Failed)
        << audio_check::verdictName(r.verdict) << ": " << r.detail;
    // The message spells out the budget in seconds, so this text has to change together with the
    // 1500 ms set above.
    EXPECT_NE(r.detail.find("1.5 秒的时限"), std::string::npos) << r.detail;
    std::filesystem::remove(path);
  }
}

// A stop request reaches the decoder's own read loop.
TEST_F(AudioCheck, StopReachesTheDecoder) {
  using namespace std::chrono_literals;
  const std::string path = file("stopped.flac");
  padHugely(file("genuine.flac"), path);
  os::StopSource stop;
  // The request comes from another thread while analyseFile is busy on this one. The future
  // returned by std::async waits in its destructor, and later is declared after stop, so the
  // thread has finished before the source it refers to is destroyed.
  auto later = std::async(std::launch::async, [&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  audio_check::Options opt;
  // Far above the 2 s allowed below, so an early end can be put down to the stop request and not
  // to the deadline.
  opt.budget = 60s;
  const auto start = std::chrono::steady_clock::now();
  const audio_check::Report r = audio_check::analyseFile(path, stop.get_token(), opt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.verdict, Verdict::Failed);
  // The text says "cancelled"; running out of time also ends in a failure, and this is what tells
  // the two apart.
  EXPECT_EQ(r.detail, "无法校验音质: 已取消");
  std::filesystem::remove(path);
}

// A plain TEST without the fixture: it feeds computed levels straight to findCliff and so runs
// without ffmpeg.
TEST(AudioCliff, SyntheticSpectra) {
  // 50 Hz steps up to 22 kHz; each case a level function of frequency.
  struct Case {
    const char *name;
    double (*level)(double hz);
    int lo, hi;
  };
  // A cliff is a sudden drop to a level that then stays low. The slopes fall without a sudden
  // drop, the notch comes back up at 15.6 kHz, and the last case drops by 30 at 16 kHz but goes on
  // falling by 20 per kHz, so each of these expects 0.
  const Case cases[] = {
      {"flat", [](double) { return -40.0; }, 0, 0},
      {"gentle slope", [](double hz) { return -20 - hz / 1000 * 3; }, 0, 0},
      {"steep smooth roll-off",
       [](double hz) { return hz < 12000 ? -30 : -30 - (hz - 12000) / 1000 * 9; }, 0, 0},
      {"cliff at 16 kHz", [](double hz) { return hz < 16000 ? -30 - hz / 4000 : -110.0; }, 15800,
       16300},
      {"cliff at 20.3 kHz", [](double hz) { return hz < 20300 ? -40.0 : -100.0; }, 20100, 20600},
      {"notch, not a cut", [](double hz) { return hz > 15000 && hz < 15600 ? -100.0 : -40.0; }, 0,
       0},
      {"cliff into a diving slope",
       [](double hz) { return hz < 16000 ? -30 : -60 - (hz - 16000) / 1000 * 20; }, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> levels;
    // Each level is taken at the middle of its 50 Hz step, so index i stands for 25 + 50 * i Hz.
    // The 16 kHz cliff lies between index 319 (15975 Hz) and index 320 (16025 Hz). The last index
    // is 440, at 22025 Hz.
    for (double hz = 25; hz < 22050; hz += 50) {
      levels.push_back(c.level(hz));
    }
    const int cut = audio_check::findCliff(levels, 50);
    EXPECT_GE(cut, c.lo);
    EXPECT_LE(cut, c.hi);
  }
}

// An analyser the test releases by hand, to show that completing never waits for it.
struct GatedAnalyser {
  os::Mutex mu;
  os::CondVar cv;
  // Nothing sets this back to false, so calls made after release() return without waiting. The
  // order placed late in the test depends on that.
  bool open = false;
  int calls = 0;
  audio_check::Report operator()(const std::string &, os::StopToken stop) {
    std::unique_lock lock(mu);
    ++calls;
    cv.wait(lock, [&] { return open || stop.stop_requested(); });
    audio_check::Report r;
    // Fixed values, whatever file is given; the test looks for the same ones in the task's JSON to
    // show that the report is passed on.
    r.verdict = Verdict::Transcoded;
    r.format = "flac";
    r.cutoffHz = 16000;
    r.suggestedKbps = 128;
    r.detail = "made up";
    return r;
  }
  void release() {
    {
      // open changes under the mutex so that a thread between testing the condition and going to
      // sleep cannot miss the wake-up. The lock ends before the notification, so the woken thread
      // does not have to wait for it.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Fetches the whole list each time and returns a copy of the matching task. An id that is not
// listed gives a null value: contains() is false on it, but value() throws, so a predicate that
// uses value() needs a task the list already shows.
util::json::Value taskJSON(testsupport::ServiceHarness &h, const std::string &id) {
  auto list = util::json::parse(h.get("/api/tasks").body).value();
  for (const auto &t : list) {
    if (t["id"] == id) {
      return t;
    }
  }
  return {};
}

template <class Pred>
util::json::Value waitForTask(testsupport::ServiceHarness &h, const std::string &id, Pred pred) {
  util::json::Value t;
  // Polls 500 times, 20 ms apart, about 10 seconds in all. When time runs out the last state is
  // returned as it is, so callers have to check the condition again themselves.
  for (int i = 0; i < 500; ++i) {
    t = taskJSON(h, id);
    if (pred(t)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t;
}

TEST_F(AudioCheck, ChecksRunAfterCompletionWithoutDelayingIt) {
  // The handler below holds this by reference, so it is declared before the server and destroyed
  // after it.
  const std::string audio = readFile(file("fake128.flac"));
  testsupport::TestHttpServer server;
  server.http().Get("/song.flac", [&audio](const httplib::Request &, httplib::Response &res) {
    res.set_content(audio, "audio/flac");
  });
  server.start();
  // Shared, because the engine gets a copy of the callable: both copies must lead to the same
  // mutex, flag and counter for the test to release the analyser and count its calls.
  auto gate = std::make_shared<GatedAnalyser>();
  downloader::EngineOptions options;
  options.analyseAudio = [gate](const std::string &p, os::StopToken s) { return (*gate)(p, s); };
  testsupport::ServiceHarness h(1, options);
  // Places an order through the HTTP route and returns the task's id from the reply. The names
  // differ because the three orders fetch the same address.
  auto order = [&](const std::string &name, bool check) {
    util::json::Value o = util::json::Value::object();
    o["url"] = server.url("/song.flac");
    o["format"] = "flac";
    o["fileName"] = name;
    o["checkAudio"] = check;
    auto r = h.post("/api/download", util::json::encode(o));
    EXPECT_EQ(r.status, 200) << r.body;
    return util::json::parse(r.body).value()["id"].get<std::string>();
  };
  const std::string plain = order("plain", false);
  const std::string checked = order("checked", true);
  const std::string cleared = order("cleared", true);
  auto completed = [](const util::json::Value &t) { return t.value("status", "") == "completed"; };
  // All three complete while the first check is held: the check is off the download workers.
  EXPECT_TRUE(completed(waitForTask(h, plain, completed)));
  auto t = waitForTask(h, cleared, completed);
  ASSERT_TRUE(completed(t));
  // A task ordered without a check has no such member at all, rather than one saying it was not
  // checked.
  EXPECT_FALSE(taskJSON(h, plain).contains("audioCheck"));
  // Compares the whole object, so a verdict or any other member appearing too early would fail
  // here as well.
  EXPECT_EQ(taskJSON(h, checked)["audioCheck"],
            util::json::parse(R"({"state":"pending"})").value());
  EXPECT_EQ(t["audioCheck"]["state"], "pending");

  // Clearing drops the queued check of a cleared task; the running one is stopped.
  EXPECT_EQ(h.post("/api/clear-tasks", "{}").status, 200);
  // Must come after the clearing. Released earlier, the first check would end and the queued one
  // could start, raising the count to 2.
  gate->release();
  // Gives a queued check that was wrongly kept time to start, so that the count of 1 below means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gate->calls, 1);
  EXPECT_TRUE(util::json::parse(h.get("/api/tasks").body).value().empty());

  // A fresh order gets its verdict.
  const std::string again = order("again", true);
  t = waitForTask(h, again, [](const util::json::Value &t) {
    return t.contains("audioCheck") && t["audioCheck"]["state"] != "pending";
  });
  EXPECT_EQ(t["audioCheck"]["state"], "done");
  EXPECT_EQ(t["audioCheck"]["verdict"], "transcoded");
  EXPECT_EQ(t["audioCheck"]["cutoffHz"], 16000);
  EXPECT_EQ(t["audioCheck"]["suggestedKbps"], 128);

  // Its spectrogram: a 1000 x 400 PNG; unknown tasks and vanished files are 404.
  auto png = h.get("/api/spectrogram?id=" + again);
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // The reads below reach byte 23, the last byte of the height.
  ASSERT_GT(png.body.size(), 24u);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  // PNG stores numbers in big-endian order. The 8-byte signature, the 4-byte chunk length and the
  // name IHDR put the width at byte 16 and the height at byte 20; 1000 is stored as 00 00 03 E8.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png.body[at]) << 24) |
           (static_cast<unsigned char>(png.body[at + 1]) << 16) |
           (static_cast<unsigned char>(png.body[at + 2]) << 8) |
           static_cast<unsigned char>(png.body[at + 3]);
  };
  EXPECT_EQ(be32(16), 1000u);
  EXPECT_EQ(be32(20), 400u);
  auto missing = h.get("/api/spectrogram?id=task_0_00000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "任务不存在或文件已不存在\n");
  // The task stays in the list; only its file goes, which must give the same status as an unknown
  // task.
  std::filesystem::remove(t["savePath"].get<std::string>());
  EXPECT_EQ(h.get("/api/spectrogram?id=" + again).status, 404);
  // A foreign page may not look.
  EXPECT_EQ(h.get("/api/spectrogram?id=" + again, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
}

TEST_F(AudioCheck, CheckByHandOnlyInsideTheUsersFolders) {
  testsupport::ServiceHarness h(1);
  std::filesystem::create_directories(h.service().defaultDir());
  const std::string inside = h.service().defaultDir() + "/mine.flac";
  std::filesystem::copy_file(file("fake128.flac"), inside);
  // The link lies in the folder but its target does not. It must be refused, so a path counts by
  // where it leads.
  std::filesystem::create_symlink(file("genuine.flac"), h.service().defaultDir() + "/link.flac");
  auto check = [&](const std::string &path, httplib::Headers headers = {}) {
    util::json::Value b = util::json::Value::object();
    b["path"] = path;
    return h.post("/api/audio-check", util::json::encode(b), headers);
  };
  auto r = check(inside);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = util::json::parse(r.body).value();
  EXPECT_EQ(v["state"], "done");
  EXPECT_EQ(v["verdict"], "transcoded");
  struct Refusal {
    std::string path;
    int status;
    std::string body;
  };
  // Missing files give 404 only inside the folder; outside it the answer is 403 either way, so it
  // does not tell whether a file exists. The paths with ".." begin with the folder's own name yet
  // leave it, which a bare comparison of prefixes would let through.
  const Refusal refusals[] = {
      {file("genuine.flac"), 403, "只能校验下载目录中的文件\n"},
      {h.service().defaultDir() + "/link.flac", 403, "只能校验下载目录中的文件\n"},
      // Outside the folders, missing or not, the one refusal.
      {h.service().defaultDir() + "/../../etc/passwd", 403, "只能校验下载目录中的文件\n"},
      {"/etc/passwd", 403, "只能校验下载目录中的文件\n"},
      {"/etc/no-such-file.flac", 403, "只能校验下载目录中的文件\n"},
      {"/no-such-folder/x.flac", 403, "只能校验下载目录中的文件\n"},
      {h.service().defaultDir() + "/../elsewhere.flac", 403, "只能校验下载目录中的文件\n"},
      {h.service().defaultDir() + "/nothing.flac", 404, "文件不存在\n"},
      {h.service().defaultDir() + "/no-folder/nothing.flac", 404, "文件不存在\n"},
      {"", 400, "缺少文件路径\n"},
  };
  for (const auto &x : refusals) {
    SCOPED_TRACE(x.path);
    auto res = check(x.path);
    EXPECT_EQ(res.status, x.status);
    EXPECT_EQ(res.body, x.body);
  }
  // The same path gave 200 above, so the foreign Origin header is the sole cause of this refusal.
  EXPECT_EQ(check(inside, {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(h.get("/api/audio-check").status, 405);
}

// An order's folder opens to checks by hand only once a file was written there; the
// spectrogram reads only the file the engine wrote, never a link or a file put in its place.
TEST_F(AudioCheck, FoldersOpenWhenWrittenAndSpectrogramsReadOnlyTheWrittenFile) {
  const std::string audio = readFile(file("fake128.flac"));
  testsupport::TestHttpServer server;
  server.http().Get("/song.flac", [&audio](const httplib::Request &, httplib::Response &res) {
    res.set_content(audio, "audio/flac");
  });
  server.start();
  testsupport::ServiceHarness h(1);
  const std::string other = h.dir().file("other");
  std::filesystem::create_directories(other);
  // Present before any order, so what changes between its refusal and its acceptance is the state
  // of the folder, not the file.
  const std::string before = other + "/before.flac";
  std::filesystem::copy_file(file("genuine.flac"), before);
  auto check = [&](const std::string &path) {
    util::json::Value b = util::json::Value::object();
    b["path"] = path;
    return h.post("/api/audio-check", util::json::encode(b));
  };
  auto order = [&](const std::string &url, const std::string &name) {
    util::json::Value o = util::json::Value::object();
    o["url"] = url;
    o["format"] = "flac";
    o["fileName"] = name;
    o["saveDir"] = other;
    auto r = h.post("/api/download", util::json::encode(o));
    EXPECT_EQ(r.status, 200) << r.body;
    return util::json::parse(r.body).value()["id"].get<std::string>();
  };
  // Accepts failure too, so an unexpected error ends the wait at once instead of using up the full
  // polling time.
  auto ended = [](const util::json::Value &t) {
    const std::string s = t.value("status", "");
    return s == "completed" || s == "error";
  };
  // An order that fails writes nothing: the folder stays closed.
  const std::string failing = order("http://127.0.0.1:1/none.flac", "failing");
  // Waiting for the end comes first: a refusal while the order was still running would not show
  // that a failed one leaves the folder closed.
  EXPECT_EQ(waitForTask(h, failing, ended).value("status", ""), "error");
  EXPECT_EQ(check(before).status, 403);
  EXPECT_EQ(check(other + "/missing.flac").status, 403);
  // A completed one opens it.
  const std::string done = order(server.url("/song.flac"), "song");
  auto t = waitForTask(h, done, ended);
  ASSERT_EQ(t.value("status", ""), "completed");
  auto r = check(before);
  EXPECT_EQ(r.status, 200) << r.body;
  // The same request gave 403 while the folder was closed; once it is open, a missing file may be
  // reported as missing.
  EXPECT_EQ(check(other + "/missing.flac").status, 404);
  const std::string savePath = t["savePath"].get<std::string>();
  EXPECT_EQ(h.get("/api/spectrogram?id=" + done).status, 200);

  // A link planted at the task's path, or another file moved there, is not read.
  const std::string kept = savePath + ".kept";
  std::filesystem::rename(savePath, kept);
  // The link leads to the very file the engine wrote, and is still refused because it is a link.
  std::filesystem::create_symlink(kept, savePath);
  auto planted = h.get("/api/spectrogram?id=" + done);
  EXPECT_EQ(planted.status, 404);
  EXPECT_EQ(planted.body, "任务不存在或文件已不存在\n");
  std::filesystem::remove(savePath);
  // Same path and same bytes, but a new file. It is refused, so neither name nor content is
  // enough.
  std::filesystem::copy_file(kept, savePath);
  EXPECT_EQ(h.get("/api/spectrogram?id=" + done).status, 404);
  std::filesystem::remove(savePath);
  // A rename moves the file without making a new one, so with the original back in its place the
  // picture is available again.
  std::filesystem::rename(kept, savePath);
  EXPECT_EQ(h.get("/api/spectrogram?id=" + done).status, 200);

  EXPECT_EQ(h.post("/api/clear-tasks", "{}").status, 200);
  // The folder stays open although the task that opened it is no longer listed.
  EXPECT_EQ(check(before).status, 200);
}

// Clearing a task stops its running check inside the decoder: the next check follows at once.
TEST_F(AudioCheck, ClearingStopsARunningCheckAtOnce) {
  using namespace std::chrono_literals;
  const std::string audio = readFile(file("fake128.flac"));
  testsupport::TestHttpServer server;
  server.http().Get("/song.flac", [&audio](const httplib::Request &, httplib::Response &res) {
    res.set_content(audio, "audio/flac");
  });
  server.start();
  const std::string huge = file("cleared-huge.flac");
  padHugely(file("genuine.flac"), huge);
  // The first check reads a file that would keep it busy until its deadline.
  auto calls = std::make_shared<std::atomic<int>>(0);
  downloader::EngineOptions options;
  options.analyseAudio = [calls, huge](const std::string &p, os::StopToken s) {
    // fetch_add returns the count before adding, so the first call gets 0 and reads the huge file,
    // and later calls read the file they were given.
    return audio_check::analyseFile(calls->fetch_add(1) == 0 ? huge : p, std::move(s));
  };
  testsupport::ServiceHarness h(1, options);
  auto order = [&](const std::string &name) {
    util::json::Value o = util::json::Value::object();
    o["url"] = server.url("/song.flac");
    o["format"] = "flac";
    o["fileName"] = name;
    o["checkAudio"] = true;
    auto r = h.post("/api/download", util::json::encode(o));
    EXPECT_EQ(r.status, 200) << r.body;
    return util::json::parse(r.body).value()["id"].get<std::string>();
  };
  const std::string first = order("first");
  // Waits for the analyser to be entered and ignores the task's JSON. Clearing any earlier might
  // drop a check that was still queued, which would not show that a running one stops.
  waitForTask(h, first, [&](const util::json::Value &) { return calls->load() == 1; });
  ASSERT_EQ(calls->load(), 1);
  EXPECT_EQ(h.post("/api/clear-tasks", "{}").status, 200);
  const auto cleared = std::chrono::steady_clock::now();
  const std::string next = order("next");
  auto t = waitForTask(h, next, [](const util::json::Value &t) {
    return t.contains("audioCheck") && t["audioCheck"]["state"] != "pending";
  });
  // The three seconds cover the second download and its real analysis as well as the end of the
  // first check.
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, 3s);
  EXPECT_EQ(t["audioCheck"]["verdict"], "transcoded");
  std::filesystem::remove(huge);
}

// Two checks whose clients hang up give their slots back at once, not at their deadline.
TEST_F(AudioCheck, ClientsThatLeaveFreeTheirSlots) {
  using namespace std::chrono_literals;
  testsupport::ServiceHarness h(1);
  std::filesystem::create_directories(h.service().defaultDir());
  const std::string small = h.service().defaultDir() + "/small.flac";
  // One second of sound, so a check that does get a slot is over quickly.
  std::filesystem::copy_file(file("short.flac"), small);
  const std::string huge = h.service().defaultDir() + "/huge.flac";
  padHugely(file("genuine.flac"), huge);
  auto body = [](const std::string &path) {
    util::json::Value b = util::json::Value::object();
    b["path"] = path;
    return util::json::encode(b);
  };
  // Sends the request by hand over a raw connection, since h.post would wait for the reply. The
  // returned client owns the connection and keeps it open until it is reset.
  auto leaving = [&] {
    auto client = std::make_unique<testsupport::LoopbackClient>(h.port());
    EXPECT_TRUE(client->connected());
    const std::string b = body(huge);
    // Content-Length counts the bytes of the encoded body; a larger number would leave the server
    // waiting for the rest before any check began.
    const std::string raw =
        "POST /api/audio-check HTTP/1.1\r\nHost: " + h.host() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
        "\r\n\r\n" + b;
    EXPECT_TRUE(client->send(raw));
    // Its check has a slot before the next request comes: nothing is answered meanwhile.
    EXPECT_EQ(client->readAll(500ms), "");
    return client;
  };
  auto first = leaving();
  auto second = leaving();
  // Both slots are taken: a third check is refused.
  int status = 0;
  // Tries again for a while instead of expecting the refusal from the first request; the assertion
  // after the loop fails if it never comes.
  for (int i = 0; i < 100 && status != 503; ++i) {
    status = h.post("/api/audio-check", body(small)).status;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status, 503);
  first.reset();
  second.reset();
  const auto start = std::chrono::steady_clock::now();
  // Asks every 50 ms for up to 2 seconds. A status other than 503 ends the loop, and 200 then
  // shows that a slot was free and the small file was checked.
  while (status == 503 && std::chrono::steady_clock::now() - start < 2s) {
    std::this_thread::sleep_for(50ms);
    status = h.post("/api/audio-check", body(small)).status;
  }
  EXPECT_EQ(status, 200);
}

} // namespace
