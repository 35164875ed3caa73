// What the tagging pipeline decides before any writer runs: which look-ups the order's
// switches call for, the side-car file, and what the tags are to hold.
#include <gtest/gtest.h>

#include "downloader/tagging.h"
#include "os/stop.h"
#include "support/temp_dir.h"

using downloader::DownloadRequest;
using downloader::SongRef;

namespace {

// Answers with fixed findings and remembers what it was asked.
struct RecordingLookup final : downloader::MetadataLookup {
  // The findings handed back by the two look-ups; an empty string plays the part of nothing found.
  std::string lyric, cover;
  int lyricCalls = 0, coverCalls = 0;
  // Both look-ups append here, so one prepare() with both switches on leaves two entries.
  std::vector<SongRef> asked;
  std::string FetchLyric(os::StopToken, const SongRef &song) override {
    ++lyricCalls;
    asked.push_back(song);
    return lyric;
  }
  std::string FetchCoverBytes(os::StopToken, const SongRef &song) override {
    ++coverCalls;
    asked.push_back(song);
    return cover;
  }
};

} // namespace

// Each row gets its own recorder and folder, so neither call counts nor a side-car file can carry
// over from the row before.
TEST(TagPipeline, SwitchesDecideLookupsSidecarAndTagData) {
  // Four JPEG signature bytes and 20 of filler, enough for the expected type image/jpeg. The
  // picture "tiny" has no known signature: it is still kept as the cover, but with an empty type.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, 'j');
  const std::string found = "[00:02.00]found";
  struct Case {
    const char *name;
    bool embedCover, embedLyrics, saveLrc;
    std::string orderLyric, foundLyric, foundCover;
    // How often each look-up must run. A lyric that came with the order saves the look-up, but one
    // made only of blanks, such as " \n", counts as none and is fetched.
    int lyricCalls, coverCalls;
    std::string lyrics;
    // Counts lines with a time stamp: "[00:01.00]own" gives 1, while "plain" stays in the lyrics
    // text and gives 0.
    std::size_t syncedLines;
    std::string cover, mime, sidecar; // sidecar "" = no file
  } cases[] = {
      {"all off", false, false, false, "[00:01.00]own", found, jpeg, 0, 0, "", 0, "", "", ""},
      {"cover only", true, false, false, "", found, jpeg, 0, 1, "", 0, jpeg, "image/jpeg", ""},
      {"cover not found", true, false, false, "", found, "", 0, 1, "", 0, "", "", ""},
      {"unknown picture", true, false, false, "", found, "tiny", 0, 1, "", 0, "tiny", "", ""},
      {"own lyric", false, true, false, "[00:01.00]own", found, jpeg, 0, 0, "[00:01.00]own", 1, "",
       "", ""},
      {"blank lyric fetched", false, true, false, " \n", found, jpeg, 1, 0, found, 1, "", "", ""},
      {"no lyric found", false, true, false, "", "", jpeg, 1, 0, "", 0, "", "", ""},
      {"blank lyric found", false, true, false, "", " \t", jpeg, 1, 0, "", 0, "", "", ""},
      {"untimed lyric", false, true, false, "plain", found, jpeg, 0, 0, "plain", 0, "", "", ""},
      {"side-car only", false, false, true, "", found, jpeg, 1, 0, "", 0, "", "", found},
      {"side-car own lyric", false, false, true, "own", found, jpeg, 0, 0, "", 0, "", "", "own"},
      {"side-car none found", false, false, true, "", "", jpeg, 1, 0, "", 0, "", "", ""},
      {"everything", true, true, true, "", found, jpeg, 1, 1, found, 1, jpeg, "image/jpeg", found},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that song.lrc from one row can't satisfy the check of the next.
    testsupport::TempDir dir;
    auto lookup = std::make_shared<RecordingLookup>();
    lookup->lyric = c.foundLyric;
    lookup->cover = c.foundCover;
    downloader::TagPipeline pipeline(lookup);
    const DownloadRequest o{.Title = " T ",
                            .Singer = "S",
                            .Lyric = c.orderLyric,
                            .EmbedCover = c.embedCover,
                            .EmbedLyrics = c.embedLyrics,
                            .SaveLrcFile = c.saveLrc};
    // The test creates no song.mp3; the path is there for the side-car's name, song.mp3 giving
    // song.lrc in the same folder.
    const std::string path = dir.file("song.mp3");
    const downloader::TagData tags = pipeline.prepare(o, path, {});
    // In the row "everything" one look-up has to serve both the embedded lyric and the side-car,
    // hence 1 and not 2.
    EXPECT_EQ(lookup->lyricCalls, c.lyricCalls);
    EXPECT_EQ(lookup->coverCalls, c.coverCalls);
    // Text goes in untouched: trimming and leaving out empty fields is each writer's rule.
    EXPECT_EQ(tags.title, " T ");
    EXPECT_EQ(tags.artist, "S");
    EXPECT_EQ(tags.album, "");
    EXPECT_EQ(tags.lyrics, c.lyrics);
    EXPECT_EQ(tags.syncedLyrics.size(), c.syncedLines);
    EXPECT_EQ(tags.cover, c.cover);
    EXPECT_EQ(tags.coverMime, c.mime);
    const std::string sidecar = dir.file("song.lrc");
    // Checks both ways: the file must be there when text is expected and must be absent otherwise.
    EXPECT_EQ(testsupport::exists(sidecar), !c.sidecar.empty());
    if (!c.sidecar.empty()) {
      EXPECT_EQ(testsupport::readFile(sidecar), c.sidecar);
    }
  }
}

// The fields have distinct values, so a field that is swapped or left out on the way into SongRef
// shows up in the comparison.
TEST(TagPipeline, LookupsAskForTheOrdersSong) {
  auto lookup = std::make_shared<RecordingLookup>();
  downloader::TagPipeline pipeline(lookup);
  DownloadRequest o;
  o.Source = "kg";
  o.Songmid = "abc";
  o.Title = "T";
  o.Singer = "S";
  o.Album = "A";
  o.CoverURL = "https://img.example/c.jpg";
  o.EmbedCover = true;
  o.EmbedLyrics = true;
  testsupport::TempDir dir;
  (void)pipeline.prepare(o, dir.file("song.flac"), {});
  // These counts also guard the loop below, which would pass without comparing anything if no
  // look-up had run.
  EXPECT_EQ(lookup->lyricCalls, 1);
  EXPECT_EQ(lookup->coverCalls, 1);
  for (const SongRef &s : lookup->asked) {
    EXPECT_EQ(
        std::vector<std::string>({s.source, s.songmid, s.title, s.singer, s.album, s.coverURL}),
        std::vector<std::string>({"kg", "abc", "T", "S", "A", "https://img.example/c.jpg"}));
  }
}
