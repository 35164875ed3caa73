// The lyric clients and FetchLyric against the fake platforms.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "downloader/lyrics.h"
#include "os/stop.h"
#include "support/fake_env.h"
#include "support/service_harness.h"
#include "util/json.h"

using downloader::FetchLyric;
using platforms::fetchKuGouLyricByHash;
using platforms::fetchKuWoLyricByMusicID;
using platforms::fetchNetEaseLyricByID;
using platforms::fetchTencentLyricByMid;
using platforms::searchAndFetchKuGouLyric;
using platforms::searchAndFetchKuWoLyric;
using platforms::searchAndFetchNetEaseLyric;
using testsupport::FakeEnv;

namespace {

// Pads the number to a 32-character string: hash(1) is "C", thirty zeros and "1", hash(10) is "C",
// twenty-nine zeros and "10". The leading letter keeps the value hexadecimal but never all digits,
// so FetchLyric cannot also take it for a numeric id. Needs a non-negative n.
std::string hash(int n) {
  std::string digits = std::to_string(n);
  return "C" + std::string(31 - digits.size(), '0') + digits;
}

// Gives a missing header its own marker, so a test can tell it from a header that was sent with an
// empty value.
std::string header(const fake::Recorded &r, const std::string &name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// "platform target" of every request, in order.
std::vector<std::string> trail(FakeEnv &f) {
  std::vector<std::string> out;
  for (const auto &r : f.fake().requests()) {
    out.push_back(r.platform + " " + r.target);
  }
  return out;
}

} // namespace

// Each row holds one client call, the requests it must start with, and the two identifying headers
// of its first request. The lyric text itself plays no part here.
TEST(LyricClients, RequestsAsTheServicesExpectThem) {
  FakeEnv f;
  const auto env = f.metadataEnv();
  struct Case {
    std::function<std::string()> call;
    std::vector<std::string> targets;
    std::string userAgent, referer;
  } cases[] = {
      {[&] { return fetchKuGouLyricByHash(env, hash(1)); },
       {"kg-lyric /search?ver=1&man=yes&client=mobi&keyword=&duration=&hash=" + hash(1),
        "kg-lyric /download?ver=1&client=mobi&id=2001&accesskey=K2001&fmt=lrc"},
       "Mozilla/5.0",
       "<none>"},
      {[&] { return searchAndFetchKuGouLyric(env, "晴天 a&b"); },
       {"kg /api/v3/search/song?format=json&keyword=%E6%99%B4%E5%A4%A9+a%26b&page=1&pagesize=1"},
       "Mozilla/5.0",
       "<none>"},
      {[&] { return fetchKuWoLyricByMusicID(env, "3001"); },
       {"kw-lyric /newh5/singles/songinfoandlrc?musicId=3001"},
       "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15",
       f.base()},
      {[&] { return searchAndFetchKuWoLyric(env, "x y~"); },
       {"kw /r.s?client=kt&all=x+y~&pn=0&rn=1&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1"},
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
       "<none>"},
      {[&] { return fetchNetEaseLyricByID(env, "4001"); },
       {"wy-lyric /api/song/lyric?id=4001&lv=1&kv=1&tv=-1"},
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
       "<none>"},
      {[&] { return searchAndFetchNetEaseLyric(env, "Nothing Here"); },
       {"wy /api/search/get/web?csrf_token=&hlpretag=&hlposttag=&s=Nothing+Here&type=1&offset=0"
        "&total=true&limit=1"},
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
       "<none>"},
      {[&] { return fetchTencentLyricByMid(env, "a/b c"); },
       {"tx-lyric /lyric/fcgi-bin/fcg_query_lyric_new.fcg?songmid=a%2Fb+c&format=json&nobase64=0"
        "&g_tk=5381"},
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36",
       f.base() + "/portal/player.html"},
  };
  for (const auto &c : cases) {
    // The fake keeps recording across calls, so without this the previous row's requests would
    // come first in the trail.
    f.fake().clearRequests();
    c.call();
    auto seen = f.fake().requests();
    // An ASSERT, not an EXPECT, because seen[0] is read below and needs at least one request.
    ASSERT_GE(seen.size(), 1u) << c.targets[0];
    auto got = trail(f);
    // Only the expected opening of the trail is compared, so follow-up requests after a search hit
    // do not matter. With one target and three requests, the last two are cut; with two targets
    // and one request, the trail stays at one entry and the comparison fails.
    got.resize(std::min(got.size(), c.targets.size()));
    EXPECT_EQ(got, c.targets);
    // The headers are checked on the first request only; KuGou's second one, the download, is
    // compared by its target alone.
    EXPECT_EQ(header(seen[0], "User-Agent"), c.userAgent) << c.targets[0];
    EXPECT_EQ(header(seen[0], "Referer"), c.referer) << c.targets[0];
    for (const char *absent : {"Cookie", "Accept", "Origin", "Accept-Encoding"}) {
      EXPECT_EQ(header(seen[0], absent), "<none>") << absent << " " << c.targets[0];
    }
  }
}

// Pins what each client makes of good and bad answers. An unusable answer ends as an empty string,
// so callers see no difference between "no lyric" and "broken lyric".
TEST(LyricClients, DecodingTable) {
  FakeEnv f;
  const auto env = f.metadataEnv();
  // Shared by the lookup by id and by the search, which must end in the same text. Lines keep the
  // order of this list and are not sorted by time: 00:12.28 comes before 00:00.56. Minutes are
  // padded to two digits but not capped, so 61.5 seconds reads [01:01.50] and 6000 seconds reads
  // [100:00.00].
  const std::string kuwo = "[00:00.00]晴天 - 周杰伦\n"
                           "[00:12.28]故事的小黄花\n"
                           "[00:12.28]The little yellow flower\n"
                           "[00:00.56]\n"
                           "[01:01.50]从出生那年就飘着\n"
                           "[02:50.04]刮风这天\n"
                           "[00:00.00]坏时间\n"
                           "[100:00.00]\n"
                           "[00:00.00]\n";
  // The name is printed when a row fails, since the calls themselves cannot be shown.
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"kg CRLF kept", [&] { return fetchKuGouLyricByHash(env, hash(1)); },
       "[ti:晴天]\r\n[00:01.00]故事的小黄花\r\n[00:03.50]从出生那年就飘着\r\n"},
      {"kg GBK by charset", [&] { return fetchKuGouLyricByHash(env, hash(2)); },
       "[00:01.00]晴天 周杰伦\n[00:02.00]刮风这天\n"},
      {"kg GBK labelled utf8", [&] { return fetchKuGouLyricByHash(env, hash(3)); },
       "[00:01.00]晴天 周杰伦\n[00:02.00]刮风这天\n"},
      {"kg BOM dropped", [&] { return fetchKuGouLyricByHash(env, hash(4)); },
       "[00:01.00]bom first\n"},
      {"kg plain-text answer", [&] { return fetchKuGouLyricByHash(env, hash(5)); }, ""},
      {"kg numeric id", [&] { return fetchKuGouLyricByHash(env, hash(6)); }, ""},
      {"kg ugc candidates only", [&] { return fetchKuGouLyricByHash(env, hash(7)); }, ""},
      {"kg Base64 without padding", [&] { return fetchKuGouLyricByHash(env, hash(8)); }, ""},
      {"kg invalid GBK kept as bytes", [&] { return fetchKuGouLyricByHash(env, hash(9)); },
       "[00:01.00]\x81\x20\xff\xfe\n"},
      {"kg empty content", [&] { return fetchKuGouLyricByHash(env, hash(10)); }, ""},
      {"kg search", [&] { return searchAndFetchKuGouLyric(env, "Lyric Kg"); },
       "[ti:晴天]\r\n[00:01.00]故事的小黄花\r\n[00:03.50]从出生那年就飘着\r\n"},
      {"kw lines", [&] { return fetchKuWoLyricByMusicID(env, "3001"); }, kuwo},
      {"kw time as number", [&] { return fetchKuWoLyricByMusicID(env, "3002"); }, ""},
      {"kw data null", [&] { return fetchKuWoLyricByMusicID(env, "9"); }, ""},
      {"kw quoted search", [&] { return searchAndFetchKuWoLyric(env, "Lyric Kw"); }, kuwo},
      {"kw apostrophe in a title", [&] { return searchAndFetchKuWoLyric(env, "Apostrophe"); }, ""},
      {"wy millisecond tags", [&] { return fetchNetEaseLyricByID(env, "4001"); },
       "[00:01.000]毫秒标签\n[00:02.500]second <line> & more\n"},
      {"wy pure music", [&] { return fetchNetEaseLyricByID(env, "4002"); },
       "[99:00.00]纯音乐，请欣赏\n"},
      {"wy lrc of the wrong type", [&] { return fetchNetEaseLyricByID(env, "4003"); }, ""},
      {"wy nolyric", [&] { return fetchNetEaseLyricByID(env, "5"); }, ""},
      {"wy search, 13-digit id", [&] { return searchAndFetchNetEaseLyric(env, "Lyric Wy"); },
       "[00:01.00]big id\n"},
      {"wy search without songs", [&] { return searchAndFetchNetEaseLyric(env, "Nothing Here"); },
       ""},
      {"tx entities kept", [&] { return fetchTencentLyricByMid(env, "0039MnYb0qxYhV"); },
       "[ti:It&apos;s]\n[00:01.00]You &amp; me\n"},
      {"tx retcode not examined", [&] { return fetchTencentLyricByMid(env, "REFUSED1101"); },
       "[00:01.00]still here\n"},
      {"tx refusal", [&] { return fetchTencentLyricByMid(env, "REFUSEDEMPTY"); }, ""},
      {"tx wrapped in a callback", [&] { return fetchTencentLyricByMid(env, "WRAPPED"); }, ""},
      {"tx BOM dropped", [&] { return fetchTencentLyricByMid(env, "BOMMID"); },
       "[00:01.00]qq bom\n"},
      {"tx bad Base64", [&] { return fetchTencentLyricByMid(env, "BADB64"); }, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.name;
  }
  // A KuGou answer without candidates ends after its one request.
  f.fake().clearRequests();
  // A lookup that finds a candidate takes two requests, search then download, as the first row of
  // the request test shows. A count of one therefore means the download was left out. The empty
  // result for this hash is already checked in the table.
  fetchKuGouLyricByHash(env, hash(7));
  EXPECT_EQ(f.fake().requests().size(), 1u);
  // The NetEase id goes on in plain decimal.
  f.fake().clearRequests();
  // Thirteen digits do not fit in 32 bits, and default floating-point output would turn the id
  // into 1.23457e+12. The search answer must therefore pass its id to the lyric request digit for
  // digit.
  searchAndFetchNetEaseLyric(env, "Lyric Wy");
  EXPECT_EQ(f.targets("wy-lyric"),
            std::vector<std::string>{"/api/song/lyric?id=1234567890123&lv=1&kv=1&tv=-1"});
}

// An id carrying "&", "#" or a blank stays one query value: it is escaped, not spliced in.
TEST(PlatformLyricClients, IdsAreEscapedInTheQuery) {
  FakeEnv f;
  const auto env = f.metadataEnv();
  // Unescaped, the "&" would start a second tv parameter and the "#" would cut off the rest of the
  // query as a fragment. Escaped as a form value, "&" becomes %26, "=" becomes %3D, the blank
  // becomes "+" and "#" becomes %23.
  const std::string odd = "1&tv=0 #x";
  struct Case {
    std::string platform;
    std::function<std::string()> call;
    std::string target;
  } cases[] = {
      {"kg-lyric", [&] { return fetchKuGouLyricByHash(env, odd); },
       "/search?ver=1&man=yes&client=mobi&keyword=&duration=&hash=1%26tv%3D0+%23x"},
      {"kw-lyric", [&] { return fetchKuWoLyricByMusicID(env, odd); },
       "/newh5/singles/songinfoandlrc?musicId=1%26tv%3D0+%23x"},
      {"wy-lyric", [&] { return fetchNetEaseLyricByID(env, odd); },
       "/api/song/lyric?id=1%26tv%3D0+%23x&lv=1&kv=1&tv=-1"},
  };
  for (const auto &c : cases) {
    f.fake().clearRequests();
    EXPECT_EQ(c.call(), "") << c.platform;
    // Comparing the whole list also fixes the count: one request to that platform and no second
    // try with another spelling of the id.
    EXPECT_EQ(f.targets(c.platform), std::vector<std::string>{c.target}) << c.platform;
  }
}

// FetchLyric first asks the clients that suit the source and the shape of the songmid, then
// searches by title and singer. The rows are chosen so that no step finds a text, which makes
// every step run and leaves the complete order in the trail.
TEST(FetchLyric, StepsByPlatformAndIdentifierShape) {
  FakeEnv f;
  const auto env = f.metadataEnv();
  // Thirty-two decimal digits are a valid hash and a valid numeric id at once, so without a source
  // both KuGou and KuWo are asked, in that order.
  const std::string digits32(32, '7');
  // The tail shared by every row: KuGou, KuWo, then NetEase. The keyword is "Nothing Here"
  // although the call passes the words in full-width brackets, so the brackets have to be gone
  // before the query is built.
  const std::vector<std::string> searches = {
      "kg /api/v3/search/song?format=json&keyword=Nothing+Here&page=1&pagesize=1",
      "kw /r.s?client=kt&all=Nothing+Here&pn=0&rn=1&vipver=1&ft=music&encoding=utf8&rformat=json"
      "&mobi=1",
      "wy /api/search/get/web?csrf_token=&hlpretag=&hlposttag=&s=Nothing+Here&type=1&offset=0"
      "&total=true&limit=1"};
  // Takes its list by value and appends the searches to that copy, so rows do not affect each
  // other. with({}) stands for a songmid that leads to no request by id.
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), searches.begin(), searches.end());
    return first;
  };
  const std::string kgSearch =
      "kg-lyric /search?ver=1&man=yes&client=mobi&keyword=&duration=&hash=";
  // The rows show two rules side by side. A hash-shaped songmid goes to KuGou even under another
  // source, as with "wy", while source "kg" sends whatever songmid it has, even an empty one. KuWo
  // and NetEase are asked by id only for digits.
  struct Case {
    std::string source, songmid;
    std::vector<std::string> trail;
  } cases[] = {
      {"", hash(99), with({kgSearch + hash(99)})},
      {"", digits32,
       with({kgSearch + digits32, "kw-lyric /newh5/singles/songinfoandlrc?musicId=" + digits32})},
      {"", "123", with({"kw-lyric /newh5/singles/songinfoandlrc?musicId=123"})},
      {"kg", "not-a-hash", with({kgSearch + "not-a-hash"})},
      {"kg", "", with({kgSearch})},
      {"kw", "MUSIC_123", with({})},
      {"kw", "123", with({"kw-lyric /newh5/singles/songinfoandlrc?musicId=123"})},
      {"wy", "123", with({"wy-lyric /api/song/lyric?id=123&lv=1&kv=1&tv=-1"})},
      {"wy", "12a", with({})},
      {"wy", hash(98), with({kgSearch + hash(98)})},
      {"tx", "", with({})},
      {"tx", "001abc",
       with({"tx-lyric /lyric/fcgi-bin/fcg_query_lyric_new.fcg?songmid=001abc&format=json"
             "&nobase64=0&g_tk=5381"})},
      {"KW", "123", with({})}, // codes are compared exactly
  };
  for (const auto &c : cases) {
    f.fake().clearRequests();
    EXPECT_EQ(FetchLyric(env, {c.source, c.songmid, "（Nothing）", "【Here】"}), "");
    // Unlike the request test, this compares the full trail, so an extra request fails as well as
    // a missing one.
    EXPECT_EQ(trail(f), c.trail) << c.source << "/" << c.songmid;
  }
  // No title and no singer: no search at all.
  f.fake().clearRequests();
  // The blank and the empty title marks both reduce to nothing, and the empty songmid rules out
  // the request by id, so no step has anything to ask for.
  EXPECT_EQ(FetchLyric(env, {"tx", "", " ", "《》"}), "");
  EXPECT_TRUE(f.fake().requests().empty());

  // The first text found ends the call.
  f.fake().clearRequests();
  // This id has a lyric in the fake, so the call returns after one request and the title and
  // singer are never searched.
  EXPECT_EQ(FetchLyric(env, {"wy", "4001", "Nothing", "Here"}),
            "[00:01.000]毫秒标签\n[00:02.500]second <line> & more\n");
  EXPECT_EQ(f.fake().requests().size(), 1u);
  // An empty answer by id is not final: the refused songmid falls through to the searches, and the
  // text that comes back is KuWo's.
  EXPECT_TRUE(FetchLyric(env, {"tx", "REFUSEDEMPTY", "Lyric", "Kw"})
                  .starts_with("[00:00.00]晴天 - 周杰伦\n"));
}

// Each kind of failure is set on all platforms that FetchLyric can reach, so no later step can
// rescue the result.
TEST(FetchLyric, BrokenServicesEndInTimeWithNothing) {
  // The time-out is far shorter than the 3000 ms given to the faults below, so a hanging service
  // is cut by the client and not by the fake.
  FakeEnv f(std::chrono::milliseconds(700));
  const auto env = f.metadataEnv();
  for (const char *kind : {"hang", "html", "empty", "liar", "huge", "badutf8", "truncated"}) {
    // Clears the previous kind first, so that each round runs with one kind of fault only.
    f.fake().clearFaults();
    // Plain "tx" is not in the list because the search fallback covers KuGou, KuWo and NetEase
    // only; Tencent is reached through its lyric service.
    for (const char *p : {"kg-lyric", "kw-lyric", "wy-lyric", "tx-lyric", "kg", "kw", "wy"}) {
      f.fake().setFault(p, {.kind = kind, .ms = 3000});
    }
    const auto start = std::chrono::steady_clock::now();
    // On working services this title and singer do lead to a lyric, so the empty result comes from
    // the faults and not from a missing song.
    EXPECT_EQ(FetchLyric(env, {"kg", hash(1), "Lyric", "Kw"}), "") << kind;
    // Without title and singer only the request by id is left, which tests the Tencent client on
    // its own.
    EXPECT_EQ(FetchLyric(env, {"tx", "0039MnYb0qxYhV", "", ""}), "") << kind;
    // Eight requests at most, each cut at the client's time-out. A 30 MB body arrives in
    // time; decoding it takes what the machine takes (seconds under the sanitizers).
    if (std::string_view(kind) != "huge") {
      // Eight requests cut at 0.7 s each take 5.6 s, which leaves 2.4 s of slack. The clock
      // restarts for each kind, so one slow kind does not use up the time of the next.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << kind;
    }
  }
}

// Goes through the HTTP endpoint, which adds parameter checks, trimming and JSON encoding around
// the lookup.
TEST(LyricApi, AnswersAndErrors) {
  FakeEnv f;
  testsupport::ServiceHarness h(1, {}, &f);
  // A singer alone is not enough to look anything up: either a title or a songmid has to be there.
  auto only = h.get("/api/lyric?singer=%E5%91%A8");
  EXPECT_EQ(only.status, 400);
  EXPECT_EQ(only.body, "缺少 title 或 songmid，无法获取歌词\n");
  EXPECT_EQ(h.get("/api/lyric?songmid=+%20&title=%09").status, 400); // blanks only

  // The plus signs decode to blanks around the id. They must be trimmed, or the songmid would no
  // longer be all digits and NetEase would not be asked for it.
  auto found = h.get("/api/lyric?source=wy&songmid=+4001+");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(found.body, "{\"lyric\":\"[00:01.000]毫秒标签\\n[00:02.500]second \\u003cline\\u003e "
                        "\\u0026 more\\n\"}\n");

  // Only a title: the search fallback runs; nothing anywhere is still a 200.
  f.fake().clearRequests();
  // The parameters stay in the URL of a POST with an empty body and must be read from there.
  auto none = h.post("/api/lyric?title=Nothing&singer=Here", "");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"lyric\":\"\"}\n");
  // One search each on KuGou, KuWo and NetEase; with no songmid there is no request by id.
  EXPECT_EQ(f.fake().requests().size(), 3u);
}

TEST(FetchLyric, StopEndsHangingLookUps) {
  FakeEnv f;
  for (const char *p : {"kg-lyric", "kw-lyric", "wy-lyric", "tx-lyric", "kg", "kw", "wy", "tx"}) {
    // One hang lasts longer than the 700 ms allowed at the end for both calls together, so passing
    // needs the stop to break off a request that is already waiting.
    f.fake().setFault(p, {.kind = "hang", .ms = 1500});
  }
  auto lookup = f.lookup();
  os::StopSource stop;
  const auto start = std::chrono::steady_clock::now();
  // The lookup blocks the test's own thread, so the stop has to come from a second one. It holds a
  // reference to the stop source and must be joined before that goes out of scope.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_EQ(lookup->FetchLyric(stop.get_token(), {"kg", hash(1), "Lyric", "Kw"}), "");
  // Uses the same stop source, so the cover lookup must also return no bytes, even though it is
  // given a cover URL directly.
  EXPECT_EQ(
      lookup->FetchCoverBytes(stop.get_token(), {.source = "kg",
                                                 .songmid = hash(1),
                                                 .title = "Lyric",
                                                 .singer = "Kw",
                                                 .coverURL = f.base() + "/img/jpeg-9000.jpg"}),
      "");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}
