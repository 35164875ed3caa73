#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "resolve/search.h"
#include "support/fake_env.h"
#include "support/service_harness.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::FakeEnv;

namespace {

std::vector<std::string> keys(const platforms::SearchResult &r) {
  std::vector<std::string> out;
  for (const auto &s : r.list) {
    out.push_back(s.Source + ":" + s.Name);
  }
  return out;
}

} // namespace

TEST(SearchAll, MergesInAnswerOrderAndDropsDuplicates) {
  FakeEnv f;
  // KuWo answers first, then QQ Music, NetEase, KuGou.
  f.fake().setFault("kg", {.kind = "delay", .ms = 450});
  f.fake().setFault("wy", {.kind = "delay", .ms = 300});
  f.fake().setFault("tx", {.kind = "delay", .ms = 150});
  auto r = resolve::searchAllSources(f.env(), "x", 1, 100);
  const std::vector<std::string> want = {
      "kw:晴天",
      "kw:七里香",
      "kw:love story", // KuWo's block
      "tx:告白气球 (Live)",
      "tx:无名 & 氏", // 晴天/周杰伦 already seen
      "wy:夜曲 <b>Night</b>",
      "wy:纯音乐", // 晴天 dropped
      "kg:稻香",
      "kg:无文件", // 晴天, Love Story dropped
  };
  EXPECT_EQ(keys(r), want);
  EXPECT_EQ(r.total, static_cast<std::int64_t>(want.size()));
  // Every platform was asked for at least 15 hits.
  EXPECT_NE(f.targets("kg").at(0).find("pagesize=100"), std::string::npos);
  auto small = resolve::searchAllSources(f.env(), "x", 2, 4);
  EXPECT_EQ(small.list.size(), 4u);
  EXPECT_EQ(small.total, 4);
  EXPECT_NE(f.targets("kw").back().find("&pn=1&rn=15&"), std::string::npos);
}

// Each platform keeps one session for all threads: ten all-platform searches (each on
// fresh threads) reach every platform over one connection (one client port at the fake).
TEST(SearchAll, ReusesOneConnectionPerPlatform) {
  FakeEnv f;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(resolve::searchAllSources(f.env(), "周杰伦", 1, 30).list.empty());
  }
  std::map<std::string, std::set<int>> ports;
  for (const auto &r : f.fake().requests()) {
    ports[r.platform].insert(r.peerPort);
  }
  EXPECT_EQ(ports.size(), 4u);
  for (const auto &[platform, used] : ports) {
    EXPECT_EQ(used.size(), 1u) << platform;
  }
}

TEST(SearchAll, FailingAndHangingPlatforms) {
  FakeEnv f(1500ms);
  f.fake().setFault("kg", {.kind = "hang", .ms = 2000});
  f.fake().setFault("kw", {.kind = "status", .status = 500});
  f.fake().setFault("wy", {.kind = "html"});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = resolve::searchAllSources(f.env(), "x", 1, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s); // bounded by the client's time-out
  ASSERT_FALSE(r.list.empty());
  for (const auto &s : r.list) {
    EXPECT_EQ(s.Source, "tx");
  }
  // The failed ones are named, so that a caller does not report them as "nothing found".
  std::map<std::string, std::string> failed;
  for (const auto &e : r.failures) {
    failed[e.source] = e.name;
    EXPECT_FALSE(e.error.empty()) << e.source;
  }
  EXPECT_EQ(failed,
            (std::map<std::string, std::string>{{"kg", "酷狗"}, {"kw", "酷我"}, {"wy", "网易云"}}));
  f.fake().setFault("tx", {.kind = "huge"});
  auto none = resolve::searchAllSources(f.env(), "x", 1, 30);
  EXPECT_TRUE(none.list.empty());
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.failures.size(), 4u);
}

// One platform asked alone: an HTTP error or an answer it cannot read is a named failure
// (KuWo's rule of reading such an answer as no hits stays), a real empty answer is none.
TEST(SearchOne, FailuresAreNamed) {
  FakeEnv f;
  struct Case {
    std::string source, kind, keyword;
    bool fails;
  } cases[] = {
      {"kw", "status", "x", true},       {"kw", "html", "x", true},
      {"kw", "", "Nothing Here", false}, {"wy", "status", "x", true},
      {"wy", "", "Nothing Here", false}, {"kg", "html", "x", true},
      {"tx", "status", "x", true},
  };
  for (const auto &c : cases) {
    f.fake().clearFaults();
    if (!c.kind.empty()) {
      f.fake().setFault(c.source, {.kind = c.kind, .status = 503});
    }
    auto r = resolve::searchSongs(f.env(), c.source, c.keyword, 1, 30);
    const std::string label = c.source + " " + c.kind;
    EXPECT_TRUE(r.list.empty()) << label;
    ASSERT_EQ(r.failures.size(), c.fails ? 1u : 0u) << label;
    if (c.fails) {
      EXPECT_EQ(r.failures[0].source, c.source) << label;
      EXPECT_FALSE(r.failures[0].name.empty()) << label;
    }
  }
}

TEST(SearchEndpoint, QueryNormalisationAndReplies) {
  FakeEnv f;
  testsupport::ServiceHarness h(0, {}, &f);
  auto empty = h.get("/api/search?keyword=%20%20");
  EXPECT_EQ(empty.body, "{\"list\":[],\"total\":0}\n");
  EXPECT_TRUE(f.fake().requests().empty()); // nothing was asked

  struct Case {
    std::string query, platform, expect;
  } cases[] = {
      {"keyword=a&source=kw&page=0&pagesize=0", "kw", "&pn=0&rn=30&"},
      {"keyword=a&source=kw&page=x&pagesize=101", "kw", "&pn=0&rn=30&"},
      {"keyword=a&source=kw&page=3&pagesize=100", "kw", "&pn=2&rn=100&"},
      {"keyword=a&source=kw&page=2&pagesize=-4", "kw", "&pn=1&rn=30&"},
      {"keyword=%20a%2Bb%20&source=%20wy%20", "wy", "s=a%2Bb&"},
      {"keyword=a+b&source=tx", "tx", "&w=a+b&"},
  };
  for (const auto &c : cases) {
    f.fake().clearRequests();
    auto r = h.get("/api/search?" + c.query);
    EXPECT_EQ(r.status, 200);
    auto t = f.targets(c.platform);
    ASSERT_EQ(t.size(), 1u) << c.query;
    EXPECT_NE(t[0].find(c.expect), std::string::npos) << c.query << " -> " << t[0];
  }
  // Upper-case code, "all" and unknown codes search everywhere.
  for (const std::string src : {"KG", "all", "xx", ""}) {
    f.fake().clearRequests();
    h.get("/api/search?keyword=a&source=" + src);
    EXPECT_EQ(f.fake().requests().size(), 4u) << src;
  }
  auto single = util::json::parse(h.get("/api/search?keyword=a&source=wy").body);
  ASSERT_TRUE(single);
  EXPECT_EQ((*single)["total"], 600);
  EXPECT_EQ((*single)["list"][0]["songmid"], "186016");

  f.fake().setFault("wy", {.kind = "status", .status = 502});
  f.fake().setFault("kg", {.kind = "html"});
  EXPECT_EQ(h.get("/api/search?keyword=a&source=kg").body, "{\"list\":null,\"total\":0}\n");
  f.fake().setFault("kw", {.kind = "empty"});
  f.fake().setFault("tx", {.kind = "status", .status = 500});
  auto allFail = h.get("/api/search?keyword=a");
  EXPECT_EQ(allFail.status, 200);
  EXPECT_EQ(allFail.body, "{\"list\":null,\"total\":0}\n");
}
