/*
 * Covers the text clean-up that makes qualities, links, artists and titles comparable, then the
 * choice of a search hit that is built on such keys. The first two tests check the helpers alone.
 * The last one runs the picker over a fixed list of hits, where the order of the list decides
 * between equals.
 */
#include <gtest/gtest.h>

#include "resolve/resolve.h"

using platforms::SearchSong;

TEST(ResolveKeys, QualityAndFormat) {
  for (const std::string q : {"128", " 128K ", "128kbps"}) {
    EXPECT_EQ(resolve::normalizeQuality(q), "128k") << q;
  }
  // Whatever is not a spelling of 128k falls back to 320k, even "flac". Outer spaces are trimmed,
  // but the inner one in "128 k" makes it unknown.
  for (const std::string q : {"flac", "320", "", "128 k", "320k"}) {
    EXPECT_EQ(resolve::normalizeQuality(q), "320k") << q;
  }
  struct Case {
    std::string link, want;
  } cases[] = {
      {"https://a/b/SONG.FLAC?x=1", "flac"},
      {"https://a/b.mp4#t=1", "m4a"},
      {"https://a/b.m4a", "m4a"},
      {"https://a/b", "mp3"},
      {"https://a/b.flac.mp3", "mp3"},
      {"https://a/b?f=.flac", "mp3"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platforms::detectURLFormat(c.link), c.want) << c.link;
  }
}

TEST(ResolveKeys, FirstArtistAndNormalizeKey) {
  // Separators match by case, so "Feat." does not split. An empty first part is passed over ("/ B"
  // gives "B"), and with nothing but separators the trimmed input comes back.
  struct Case {
    std::string in, want;
  } artists[] = {
      {"周杰伦、费玉清", "周杰伦"},
      {"A & B", "A"},
      {"A feat. B", "A"},
      {"A / B", "A"},
      {"甲，乙", "甲"},
      {"A Feat. B", "A Feat. B"},
      {"", ""},
      {" / / ", "/ /"},
      {"/ B", "B"},
      {"A ft. B", "A"},
      {"A,B", "A"},
  };
  for (const auto &c : artists) {
    EXPECT_EQ(resolve::firstArtistName(c.in), c.want) << c.in;
  }
  // Letters and plain digits stay, in lower case; spaces, punctuation, combining marks, signs like
  // Ⅻ and invalid bytes are dropped. Full-width letters are not turned into ASCII ones.
  struct Key {
    std::string in, want;
  } keys[] = {
      {" 晴天 (Live) ", "晴天live"},
      {"Love-Story.", "lovestory"},
      {"ＡＢＣ", "ａｂｃ"},
      {"Song 2", "song2"},
      {"Ⅻ½", ""},
      {"e\xCC\x81", "e"},
      {"x\xFFy", "xy"},
      {"!!!", ""},
      {"한글 カナ", "한글カナ"},
  };
  for (const auto &k : keys) {
    EXPECT_EQ(resolve::normalizeKey(k.in), k.want) << k.in;
  }
}

TEST(ResolveKeys, PickBestSong) {
  auto song = [](std::string id, std::string name, std::string singer) {
    SearchSong s;
    s.ID = std::move(id);
    s.Name = std::move(name);
    s.Singer = std::move(singer);
    return s;
  };
  const std::vector<SearchSong> hits = {
      song("1", "晴天 (Live)", "周杰伦"),
      song("2", "晴天", "某翻唱"),
      song("3", "晴天", "周杰伦 / 费玉清"),
      song("4", "晴天", ""),
  };
  struct Case {
    std::string title, artist, want;
  } cases[] = {
      {"晴天", "周杰伦", "3"},           // exact beats an earlier loose hit
      {"晴天", "", "2"},                 // no artist: first exact name
      {"晴天 live", "周杰伦", "1"},      // exact on the Live title
      {"晴天！", "周杰伦、费玉清", "3"}, // punctuation dropped, first artist used
      {"！！", "周杰伦", "1"},           // empty title key: loose pass, first artist match
      {"晴天", "无人", "4"},             // empty singer key passes the loose artist test
      {"ＡＢＣ", "", ""},
  };
  for (const auto &c : cases) {
    auto p = resolve::pickBestSong(hits, c.title, c.artist);
    EXPECT_EQ(p ? p->ID : "", c.want) << c.title << " / " << c.artist;
  }
  EXPECT_FALSE(resolve::pickBestSong({}, "a", "b"));
}
