/*
 * Calls the four platform search functions against the fake platforms of a FakeEnv and checks both
 * directions: the records built from an answer, and the exact target and headers that went out. A
 * test creates its own FakeEnv, may set a fault under a platform's key ("kg", "kw", "wy", "tx"),
 * runs a search, then reads back what the fake received under the same key, the first request at
 * index 0. A fault stays in force until it is replaced or cleared. One test runs two searches at
 * once to show that one platform's back-off does not hold up another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/fake_env.h"

using platforms::SearchSong;
using testsupport::FakeEnv;

namespace {

// Joins the types with commas in list order, so one string comparison checks both which types a
// record has and their order. "128k" and "320k" give "128k,320k"; an empty list gives "".
std::string types(const SearchSong &s) {
  std::string out;
  for (const auto &t : s.Types) {
    out += (out.empty() ? "" : ",") + t;
  }
  return out;
}

} // namespace

TEST(SearchKuGou, RecordsAndRequest) {
  FakeEnv f;
  // The keyword carries a space, "&" and "=". They must go out as "+", "%26" and "%3D", or "x=1"
  // would reach the platform as a parameter of its own.
  auto r = platforms::searchKuGou(f.env(), "周杰伦 晴天&x=1", 2, 15);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->total, 316);
  // Fatal, since the checks below index up to list[3] and must not run on a shorter list.
  ASSERT_EQ(r->list.size(), 4u);
  const auto &a = r->list[0];
  EXPECT_EQ(a.ID, "kg_B2C1A3F4E5D6C7B8A9F0E1D2C3B4A596");
  EXPECT_EQ(a.Songmid, "B2C1A3F4E5D6C7B8A9F0E1D2C3B4A596");
  EXPECT_EQ(a.Name, "晴天");
  EXPECT_EQ(a.Duration, 269);
  EXPECT_EQ(types(a), "128k,320k,flac");
  EXPECT_EQ(a.Cover, "http://imge.kugou.com/stdmusic/400/20230101/20230101120000123456.jpg");
  EXPECT_EQ(r->list[1].Cover, "http://imge.kugou.com/stdmusic/400/20230202/x.jpg");
  EXPECT_EQ(types(r->list[1]), "128k,320k"); // "hash" alone lists 320k
  EXPECT_EQ(r->list[2].Album, "Fearless & More");
  EXPECT_EQ(r->list[2].Cover, "");
  EXPECT_EQ(types(r->list[3]), "128k"); // no hash at all
  EXPECT_EQ(f.targets("kg").at(0),
            "/api/v3/search/song?format=json&keyword=%E5%91%A8%E6%9D%B0%E4%BC%A6+%E6%99%B4%E5%A4%A9"
            "%26x%3D1&page=2&pagesize=15&showtype=1");
  // auto takes a copy of the headers, so hdr does not depend on how long the result of requests()
  // lives.
  auto hdr = f.fake().requests("kg").at(0).headers;
  EXPECT_EQ(hdr.find("User-Agent")->second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_EQ(hdr.count("Accept-Encoding"), 0u);

  // A number written as a string where a number belongs is a decoding failure.
  auto wrong = platforms::searchKuGou(f.env(), "wrongtype", 1, 15);
  EXPECT_FALSE(wrong);
}

TEST(SearchKuWo, SingleQuotesStringsAndCovers) {
  FakeEnv f;
  auto r = platforms::searchKuWo(f.env(), "周杰伦", 3, 20);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->total, 1234);
  ASSERT_EQ(r->list.size(), 3u);
  const auto &a = r->list[0];
  EXPECT_EQ(a.ID, "kw_228908"); // bare digits used unchanged
  EXPECT_EQ(a.Name, "晴天");
  EXPECT_EQ(a.Duration, 269);
  EXPECT_EQ(types(a), "128k,320k,flac");
  EXPECT_EQ(a.Cover, "https://img4.kuwo.cn/star/albumcover/500/39/92/1234.jpg");
  const auto &b = r->list[1];
  EXPECT_EQ(b.ID, "kw_440613");
  EXPECT_EQ(b.Songmid, "440613");
  EXPECT_EQ(b.Singer, "周杰伦");
  EXPECT_EQ(types(b), "128k,320k");
  // The host of this cover is the environment's base address, while the first record's cover names
  // a host of its own.
  EXPECT_EQ(b.Cover, f.base() + "/star/albumcover/500/11/22/5678.jpg");
  const auto &c = r->list[2];
  EXPECT_EQ(c.ID, "kw_"); // no DC_TARGETID
  EXPECT_EQ(c.Songmid, "");
  EXPECT_EQ(c.Duration, 0);
  EXPECT_EQ(types(c), "128k,320k,flac"); // "alflac"
  // pn counts pages from zero: page 3 goes out as pn=2, with the page size unchanged as rn=20.
  EXPECT_EQ(f.targets("kw").at(0), "/r.s?client=kt&all=%E5%91%A8%E6%9D%B0%E4%BC%A6&pn=2&rn=20"
                                   "&vipver=1&ft=music&encoding=utf8&rformat=json&mobi=1");
  EXPECT_EQ(f.fake().requests("kw").at(0).headers.find("User-Agent")->second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");

  // This is the second request of the same FakeEnv, so its target is at(1) below, where page 1 has
  // become pn=0.
  auto json = platforms::searchKuWo(f.env(), "json", 1, 30);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->list.size(), 2u);
  EXPECT_EQ(json->list[0].Name, "Don't Stop"); // apostrophe kept: first attempt succeeded
  EXPECT_EQ(json->list[1].Name, "It's Fine");
  EXPECT_EQ(json->list[1].Duration, 5);
  EXPECT_NE(f.targets("kw").at(1).find("&pn=0&rn=30&"), std::string::npos);
}

TEST(SearchKuWo, GarbageIsNoHitsWithoutError) {
  FakeEnv f;
  for (const std::string kind : {"html", "empty", "truncated", "badutf8"}) {
    // Each pass replaces the fault of the pass before, so nothing has to be cleared in between.
    // All four kinds come back as a success with an empty list, which a caller of searchKuWo alone
    // cannot tell from a search without hits.
    f.fake().setFault("kw", {.kind = kind});
    auto r = platforms::searchKuWo(f.env(), "x", 1, 30);
    ASSERT_TRUE(r) << kind;
    EXPECT_TRUE(r->list.empty()) << kind;
    EXPECT_EQ(r->total, 0) << kind;
  }
}

// A platform that keeps answering 429 is backed off and asked again, four times in all, then
// the search gives up with a message; the other platforms are not held back meanwhile.
TEST(PlatformPacing, ThrottledAnswersBackOffThenGiveUp) {
  FakeEnv f;
  f.fake().setFault("kw", {.kind = "status", .status = 429});
  // Filled by the thread and read only after join(), which makes the write visible here; until
  // then the main thread must not touch it.
  std::optional<util::Result<platforms::SearchResult>> kw;
  std::thread t([&] { kw = platforms::searchKuWo(f.env(), "周杰伦", 1, 10); });
  auto kg = platforms::searchKuGou(f.env(), "周杰伦", 1, 10);
  ASSERT_TRUE(kg) << kg.error().text();
  EXPECT_FALSE(kg->list.empty());
  t.join();
  // *kw opens the optional; the Result inside it is false when the search has failed.
  ASSERT_FALSE(*kw);
  EXPECT_EQ(kw->error().text(), platforms::kThrottledMessage);
  EXPECT_EQ(f.targets("kw").size(), 4u);
  // Once the platform answers normally again, requests go through (after the back-off).
  f.fake().clearFaults();
  EXPECT_TRUE(platforms::searchKuWo(f.env(), "周杰伦", 1, 10));
}

TEST(SearchNetEase, RecordsRefusalsAndRequest) {
  FakeEnv f;
  auto r = platforms::searchNetEase(f.env(), "晴天", 3, 20);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->total, 600);
  ASSERT_EQ(r->list.size(), 3u);
  EXPECT_EQ(r->list[0].ID, "wy_186016");
  EXPECT_EQ(r->list[0].Cover, "https://p2.music.126.net/abc/109951163049123456.jpg");
  EXPECT_EQ(r->list[0].Duration, 269);
  EXPECT_EQ(types(r->list[0]), "128k,320k,flac");
  EXPECT_EQ(r->list[1].Name, "夜曲 <b>Night</b>"); // the later duplicate key; markup kept
  EXPECT_EQ(r->list[1].Singer, "周杰伦 / 方文山");
  EXPECT_EQ(r->list[1].Duration, 226);
  EXPECT_EQ(r->list[1].Cover, "");
  EXPECT_EQ(r->list[2].Singer, "群星");
  EXPECT_EQ(r->list[2].Duration, 1);
  // The id is 2^53 + 1, the first whole number a double cannot hold. Passing through one would
  // turn the final 993 into 992.
  EXPECT_EQ(r->list[2].Songmid, "9007199254740993"); // above 2^53, every digit kept
  // The platform takes an offset in records, not a page: (3 - 1) * 20 = 40.
  EXPECT_EQ(f.targets("wy").at(0),
            "/api/search/get/web?s=%E6%99%B4%E5%A4%A9&type=1&offset=40&total=true&limit=20");
  EXPECT_EQ(f.fake().requests("wy").at(0).headers.find("Referer")->second, f.base());

  // Answers to these two keywords count as a success without hits, whereas "strresult" below must
  // be an error.
  for (const std::string kw : {"nohits", "cheat"}) {
    auto empty = platforms::searchNetEase(f.env(), kw, 1, 30);
    ASSERT_TRUE(empty) << kw;
    EXPECT_TRUE(empty->list.empty());
    EXPECT_EQ(empty->total, 0);
  }
  EXPECT_FALSE(platforms::searchNetEase(f.env(), "strresult", 1, 30));
}

TEST(SearchTencent, RecordsIdentifiersAndTypes) {
  FakeEnv f;
  auto r = platforms::searchTencent(f.env(), "周杰伦", 0, 10);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->total, 250); // the platform's figure, skipped records notwithstanding
  ASSERT_EQ(r->list.size(), 3u);
  const auto &a = r->list[0];
  EXPECT_EQ(a.ID, "tx_0039MnYb0qxYhV");
  EXPECT_EQ(a.Name, "晴天");
  EXPECT_EQ(a.StrMediaMid, "0039MnYb0qxYhV");
  EXPECT_EQ(a.AlbumMid, "000MkMni19ClKG");
  // The cover address is built around AlbumMid. The next record has an empty AlbumMid and so gets
  // an empty Cover instead of an address with a gap.
  EXPECT_EQ(a.Cover, f.base() + "/music/photo_new/T002R500x500M000000MkMni19ClKG.jpg");
  EXPECT_EQ(types(a), "128k,320k,flac");
  const auto &b = r->list[1];
  EXPECT_EQ(b.Name, "告白气球 (Live)"); // empty name: the title
  EXPECT_EQ(b.Singer, "周杰伦");
  EXPECT_EQ(b.StrMediaMid, "");
  EXPECT_EQ(b.AlbumMid, "");
  EXPECT_EQ(b.Cover, "");
  EXPECT_EQ(types(b), "128k"); // only size_128/size_320 keys
  const auto &c = r->list[2];
  EXPECT_EQ(c.Singer, "群星");
  EXPECT_EQ(c.Name, "无名 & 氏");
  EXPECT_EQ(types(c), "flac");
  // Both identifiers are empty in b, so their keys must be left out of the JSON altogether, not
  // written as "".
  auto json = util::json::encode(platforms::toJSON(b));
  EXPECT_EQ(json.find("strMediaMid"), std::string::npos);
  EXPECT_EQ(json.find("albumMid"), std::string::npos);
  // Page 0 is raised to the first page: p counts from one here, unlike KuWo's pn.
  EXPECT_EQ(f.targets("tx").at(0), "/soso/fcgi-bin/client_search_cp?p=1&n=10&w=%E5%91%A8%E6%9D%"
                                   "B0%E4%BC%A6&format=json&new_json=1");
  // This Referer ends in a slash; the one sent to NetEase is the bare base address.
  EXPECT_EQ(f.fake().requests("tx").at(0).headers.find("Referer")->second, f.base() + "/");
}

namespace {

// Built by a call: designated initialisers of a partly filled Fault inside an array of cases
// make GCC 12 at -O3 warn of members it believes uninitialised.
fake::Fault fault(std::string kind, int status = 500, std::size_t size = 0) {
  // Members not assigned below, such as ms, keep the defaults of Fault itself.
  fake::Fault f;
  f.kind = std::move(kind);
  f.status = status;
  f.size = size;
  return f;
}

} // namespace

TEST(SearchTencent, FailuresAndSizeCap) {
  FakeEnv f;
  // With an empty fault kind the keyword selects the answer. The two padded cases sit on either
  // side of the cap: 2097152 bytes (2 * 1024 * 1024) still pass, one byte more is refused.
  struct Case {
    std::string keyword;
    fake::Fault fault;
    // "?" means the search must fail but its message is not compared.
    std::string error; // "" = success
  } cases[] = {
      {"refused", fault(""), "QQ 音乐搜索返回了无效数据"},
      {"nolist", fault(""), "QQ 音乐搜索返回了无效数据"},
      {"x", fault("status", 403), "QQ 音乐搜索失败：HTTP 403"},
      {"x", fault("padded", 500, 2097152), ""},
      {"x", fault("padded", 500, 2097153), "QQ 音乐搜索响应过大"},
      {"x", fault("html"), "?"},
  };
  for (const auto &c : cases) {
    f.fake().setFault("tx", c.fault);
    auto r = platforms::searchTencent(f.env(), c.keyword, 1, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.fault.kind << " " << r.error().text();
      // Padding up to the cap must not cost any records: the list has the same three as an
      // ordinary answer.
      EXPECT_EQ(r->list.size(), 3u);
    } else {
      ASSERT_FALSE(r) << c.keyword << " " << c.fault.kind;
      if (c.error != "?") {
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}
