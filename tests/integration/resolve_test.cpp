/*
 * Checks how a song is turned into a playable link, first by calling the platform resolvers
 * directly and then through the service's resolve endpoint. The endpoint tries the song's own
 * platform first and then goes on to candidates found by searching on title and singer. Since the
 * fake records its requests in order, the tests read the path of the chain from that list,
 * including where it stops.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "resolve/probe.h"
#include "resolve/resolve.h"
#include "support/fake_env.h"
#include "support/service_harness.h"

using testsupport::FakeEnv;

TEST(Resolvers, RequestsAndAnswers) {
  FakeEnv f;
  auto kw = platforms::resolveKuWo(f.env(), "228908", "320k");
  ASSERT_TRUE(kw) << kw.error().text();
  EXPECT_EQ(kw->URL, f.base() + "/audio/song.mp3");
  EXPECT_EQ(kw->Quality, "320k");
  EXPECT_EQ(kw->Resolver, "酷我直链");
  // The refusal text becomes part of the error. This call also shows the bitrate rule: "320k" is
  // passed on as br=320k, while "128k" leaves br empty.
  auto deny = platforms::resolveKuWo(f.env(), "1", "128k");
  ASSERT_FALSE(deny);
  EXPECT_EQ(deny.error().text(), "酷我直链解析失败: IPDeny");
  EXPECT_EQ(f.targets("kw-link"),
            (std::vector<std::string>{
                "/anti.s?type=convert_url&rid=228908&format=mp3&br=320k&response=url",
                "/anti.s?type=convert_url&rid=1&format=mp3&br=&response=url"}));

  // Asks for 128k but expects 320k and flac, so the result describes the link that was found and
  // not the one requested.
  auto kg = platforms::resolveKuGouHash(f.env(), "B2C1A3F4E5D6C7B8A9F0E1D2C3B4A596", "128k");
  ASSERT_TRUE(kg) << kg.error().text();
  EXPECT_EQ(kg->URL, f.base() + "/audio/song.flac");
  EXPECT_EQ(kg->Quality, "320k");
  EXPECT_EQ(kg->Format, "flac");
  auto paid = platforms::resolveKuGouHash(f.env(), "AB", "320k");
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().text(), "酷狗直链不可用: 需要付费");

  // The link is built from the id alone, so the id has to be checked here: "12a" is refused
  // without a request.
  auto wy = platforms::resolveNetEase(f.env(), "186016");
  ASSERT_TRUE(wy);
  EXPECT_EQ(wy->URL, f.base() + "/song/media/outer/url?id=186016.mp3");
  EXPECT_EQ(platforms::resolveNetEase(f.env(), "12a").error().text(), "无效的网易云 ID");
  EXPECT_TRUE(f.targets("wy-outer").empty()); // no request for either
}

// Every link the fakes hand out is refused or fails its probe here, so the chain runs to
// its end; the fake records which endpoints it asked, in order.
TEST(ResolveChain, OrderAndMessages) {
  FakeEnv f;
  testsupport::ServiceHarness h(0, {}, &f);
  auto r = h.get("/api/resolve?source=kw&songmid=228908&title=%E6%99%B4%E5%A4%A9&singer="
                 "%E5%91%A8%E6%9D%B0%E4%BC%A6&quality=128");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "暂未找到《晴天》可用的音源直链\n");
  std::vector<std::string> asked;
  for (const auto &req : f.fake().requests()) {
    asked.push_back(req.platform);
  }
  // The given id is tried first, then a KuWo search and a link request, then KuGou's search and
  // play info, and NetEase's search last.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"kw-link", "kw", "kw-link", "kg", "kg-playinfo", "wy"}));
  EXPECT_NE(
      f.targets("kw").at(0).find("all=%E6%99%B4%E5%A4%A9+%E5%91%A8%E6%9D%B0%E4%BC%A6&pn=0&rn=10"),
      std::string::npos);
  EXPECT_NE(f.targets("wy").at(0).find("&limit=5"), std::string::npos);

  f.fake().clearRequests();
  // A Tencent songmid without a title leads to no request at all: it is not resolved directly and
  // there is nothing to search for.
  auto tx = h.get("/api/resolve?source=tx&songmid=0039MnYb0qxYhV");
  EXPECT_EQ(tx.status, 404);
  EXPECT_EQ(tx.body, "暂未找到《》可用的音源直链\n");
  EXPECT_TRUE(f.fake().requests().empty());

  auto none = h.get("/api/resolve?source=kw&songmid=%20&title=%20");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "缺少 title 或 songmid，无法解析音源\n");

  f.fake().clearRequests();
  h.get("/api/resolve?source=kw&songmid=abc&title=x");
  EXPECT_EQ(f.fake().requests().at(0).platform, "kw"); // letters: straight to the cross chain
}

// A page that stops waiting stops the chain: the own-platform request runs out, then no
// further candidate is asked.
TEST(ResolveChain, ClientHangingUpStopsTheChain) {
  FakeEnv f;
  testsupport::ServiceHarness h(0, {}, &f);
  // The delay is five times the client's 0.3 s, so the client is gone while the first request is
  // still open.
  f.fake().setFault("kw-link", {.kind = "delay", .ms = 1500});
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", h.port());
    cli.set_read_timeout(0, 300000); // gives up after 0.3 s
    cli.Get("/api/resolve?source=kw&songmid=1&title=%E6%99%B4%E5%A4%A9", {{"Host", h.host()}});
  });
  client.join();
  // The delayed request ends about 1.5 s after the start. Waiting 2.5 s more gives a chain that
  // wrongly went on time to show up in the record.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::vector<std::string> asked;
  for (const auto &req : f.fake().requests()) {
    asked.push_back(req.platform);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"kw-link"}));
}
