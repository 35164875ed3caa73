/*
 * Drives the service over HTTP and checks the JSON, status codes and error texts of its platform
 * host and playlist endpoints, with a fake server standing in for the music platforms. A request
 * goes from the test through the harness to the service, which asks the fake; the fake records the
 * call and can be told to fail. The FakeEnv is declared before a harness that uses it, so it
 * outlives that harness. The last test skips the service and talks to the fake directly, because
 * browser tests depend on its behaviour.
 */
#include <gtest/gtest.h>

#include "support/fake_env.h"
#include "support/service_harness.h"
#include "util/json.h"

using testsupport::FakeEnv;
using testsupport::ServiceHarness;

namespace {

// A parse error marks the test as failed and shows the text, but a default value is still
// returned, so the caller runs on and may report further mismatches.
util::json::Value parsed(const std::string &text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : util::json::Value();
}

} // namespace

TEST(PlatformHosts, TheServiceTableAsThePageNamesIt) {
  FakeEnv f;
  // The callback stands in for the environment, with nullptr for an unset name. The specific
  // NetEase entry wins over the general one, and the general address loses its trailing slash, as
  // the expected body shows.
  const auto table = net::HostTable::load([](const char *name) -> const char * {
    const std::string n = name;
    return n == "YORVI_HOST_ALL"           ? "http://127.0.0.1:9000/"
           : n == "YORVI_HOST_NETEASE_WEB" ? "http://198.51.100.2"
                                           : nullptr;
  });
  ServiceHarness h(0);
  h.service().usePlatforms(table, f.client());
  const std::string all = "http://127.0.0.1:9000";
  EXPECT_EQ(h.get("/api/platform-hosts").body,
            "{\"kugouSearch\":\"" + all + "\",\"kugouLyric\":\"" + all + "\",\"kugouPlayinfo\":\"" +
                all + "\",\"kugouWeb\":\"" + all + "\",\"kuwoSearch\":\"" + all +
                "\",\"kuwoLink\":\"" + all + "\",\"kuwoMobile\":\"" + all + "\",\"kuwoImage\":\"" +
                all + "\",\"kuwoWeb\":\"" + all +
                "\",\"neteaseWeb\":\"http://198.51.100.2\",\"qqApi\":\"" + all + "\",\"qqWeb\":\"" +
                all + "\"}\n");
  // The port is the right one, so the refusal rests on the host name alone.
  auto foreign =
      h.get("/api/platform-hosts", {{"Host", "evil.example:" + std::to_string(h.port())}});
  EXPECT_EQ(foreign.status, 403);

  ServiceHarness real(0); // the process-wide table: the real services unless overridden
  auto hosts = parsed(real.get("/api/platform-hosts").body);
  EXPECT_EQ(hosts.size(), 12u);
  // Compared with the table of this process and not with a fixed address, so the test also holds
  // when the environment overrides a host.
  EXPECT_EQ(hosts["neteaseWeb"], net::hosts().base(net::HostRole::NeteaseWeb));
}

TEST(Playlist, TracksMappedLikeNetEaseSearchHits) {
  FakeEnv f;
  ServiceHarness h(0, {}, &f);
  auto reply = h.get("/api/playlist?id=88888888");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto v = parsed(reply.body);
  // The track with a number for a name is dropped; the rest get the defaults of empty fields.
  EXPECT_EQ(v["total"], 4);
  ASSERT_EQ(v["list"].size(), 4u);
  // The id is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992. Both id
  // and songmid must keep the last digit.
  EXPECT_EQ(
      util::json::encode(v["list"][0]),
      R"({"id":"wy_9007199254740993","source":"wy","name":"大编号","singer":"甲, 乙",)"
      R"("album":"专辑","duration":1,"cover":"https://p1.music.126.net/big/109951163000001.jpg",)"
      R"("songmid":"9007199254740993","types":["128k","320k","flac"]})");
  // An entry can lack the name key altogether, while an empty album or cover stays in the object
  // as an empty string.
  EXPECT_EQ(util::json::encode(v["list"][1]),
            R"({"id":"wy_5001","source":"wy","singer":"群星","album":"","duration":60,"cover":"",)"
            R"("songmid":"5001","types":["128k","320k","flac"]})");
  EXPECT_EQ(v["list"][2]["name"], "<b>原样</b>");
  EXPECT_EQ(v["list"][3]["name"], "未知曲目");
  // The whole list comes from a single detail request, without one request per track.
  const auto asked = f.fake().requests("wy-playlist");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/playlist/detail?id=88888888");
  EXPECT_EQ(asked[0].headers.find("Referer")->second, f.base());
  EXPECT_EQ(asked[0].headers.find("User-Agent")->second,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");

  auto hot = parsed(h.get("/api/playlist?id=3778678").body);
  EXPECT_EQ(hot["total"], 25);
  EXPECT_EQ(hot["list"][0]["name"], "晴天");
  EXPECT_EQ(hot["list"][1]["singer"], "周杰伦, 方文山");
  EXPECT_EQ(h.get("/api/playlist?id=1").body, "{\"list\":[],\"total\":0}\n"); // no such list
}

TEST(Playlist, BadIdsAndPlatformFailures) {
  FakeEnv f;
  ServiceHarness h(0, {}, &f);
  // %EF%BC%91 is a full-width digit one, which must not count as a digit; the last entry has 21
  // digits, one more than is accepted.
  for (const std::string id :
       {"", "abc", "12a", "-1", "1.5", "%EF%BC%91", "123456789012345678901"}) {
    auto reply = h.get("/api/playlist?id=" + id);
    EXPECT_EQ(reply.status, 400) << id;
    EXPECT_EQ(reply.body, "歌单 ID 无效\n") << id;
  }
  // Has to come before the valid id below: it shows that bad ids are turned away without asking
  // the platform.
  EXPECT_EQ(f.fake().requestCount(), 0);
  // This value is above the signed 64-bit maximum, so the id has to be handled as text with a
  // length limit and not as such a number.
  EXPECT_EQ(h.get("/api/playlist?id=12345678901234567890").status, 200); // 20 digits

  // A page of HTML, a cut-off body and an empty one count as failures just like a 500 and give the
  // same answer.
  for (const fake::Fault &fault :
       {fake::Fault{.kind = "status", .status = 500}, fake::Fault{.kind = "html"},
        fake::Fault{.kind = "truncated"}, fake::Fault{.kind = "empty"}}) {
    f.fake().setFault("wy-playlist", fault);
    auto reply = h.get("/api/playlist?id=3778678");
    EXPECT_EQ(reply.status, 502) << fault.kind;
    EXPECT_EQ(reply.body, "歌单获取失败\n") << fault.kind;
  }
  // Answers past the platform bound of 8 MiB, announced or not.
  for (const char *kind : {"huge", "hugechunked"}) {
    f.fake().setFault("wy-playlist", {.kind = kind});
    auto reply = h.get("/api/playlist?id=3778678");
    EXPECT_EQ(reply.status, 502) << kind;
    EXPECT_EQ(reply.body, "歌单获取失败：平台响应过大（超过 8 MiB）\n") << kind;
  }
}

// What browser tests rely on in the fake: NetEase's form search and the CORS switch.
TEST(FakePlatforms, PageFacingRoutes) {
  FakeEnv f;
  // Searches from the right, because the first colon belongs to "http:".
  const int port = std::stoi(f.base().substr(f.base().rfind(':') + 1));
  auto get = testsupport::request(port, "GET", "/api/search/get/web?s=Lyric_Wy&type=1");
  auto post = testsupport::request(port, "POST", "/api/search/get/web?csrf_token=",
                                   "s=Lyric_Wy&type=1&offset=0&total=true&limit=20", {},
                                   "application/x-www-form-urlencoded");
  EXPECT_EQ(post.status, 200);
  // The same search as URL parameters and as a form body must give the same answer.
  EXPECT_EQ(post.body, get.body);
  EXPECT_NE(post.body.find("大号"), std::string::npos);
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "");
  // With CORS off, OPTIONS is refused; the same method succeeds below once the switch is on.
  EXPECT_EQ(testsupport::request(port, "OPTIONS", "/echo").status, 405);

  testsupport::request(port, "POST", "/__control", R"({"kind":"cors","on":true})");
  auto preflight = testsupport::request(port, "OPTIONS", "/api/playlist/detail", "",
                                        {{"Access-Control-Request-Headers", "x-a"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  // The allowed headers repeat what the preflight asked for.
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "x-a");
  EXPECT_EQ(testsupport::request(port, "GET", "/api/playlist/detail?id=3779629")
                .header("Access-Control-Allow-Origin"),
            "*");
  // Resets the fake, after which the header must be gone again.
  testsupport::request(port, "DELETE", "/__control");
  EXPECT_EQ(testsupport::request(port, "GET", "/echo").header("Access-Control-Allow-Origin"), "");
}
