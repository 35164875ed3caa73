/*
 * Sends requests to the service's /api/source-request over loopback and checks both ends: what the
 * upstream target received and what came back to the page. FakeEnv or a local TestHttpServer plays
 * the target, and ServiceHarness runs the service in front of it. When a fetch works the reply is
 * 200, and the upstream's own status, headers and final URL travel in X-Source-* headers; failures
 * of the relay itself show as 4xx or 5xx with a one-line message. Tests built on Relay run without
 * the address guard, which the last test covers.
 */
#include <gtest/gtest.h>

#include "os/socket_types.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/stop.h"
#include "resolve/probe.h"
#include "server/source_request.h"
#include "support/fake_env.h"
#include "support/service_harness.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::FakeEnv;
using testsupport::ServiceHarness;

namespace {

// The body of a 502. Too many redirects, an oversized reply and a refused address all give this
// same text, newline included, so a match does not tell the causes apart.
const std::string kFailed = "音源网络或响应读取失败\n";

// Packs three bytes into 24 bits and reads them back as four 6-bit indexes: "a=1" is 0x613D31, so
// 24, 19, 52, 49, which is "YT0x". A last group of one byte ends in "==", one of two bytes in "=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Without the unsigned casts here and below, a UTF-8 byte above 0x7F would be sign-extended
    // where char is signed and set the bits of n above it.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) {
      n |= static_cast<unsigned char>(in[i + 1]) << 8;
    }
    if (i + 2 < in.size()) {
      n |= static_cast<unsigned char>(in[i + 2]);
    }
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

// The shipped relay client without its address guard: loopback, where the fakes live, is
// exactly what the guard refuses. Everything else (redirects, decoding) is as shipped.
net::HttpClient unguardedRelay() {
  net::ClientConfig c = server::sourceRelayClient().config();
  c.name = "test-relay";
  c.guard = {};
  return net::HttpClient(c);
}

// The relay in front of the in-process fakes.
struct Relay {
  // Members are destroyed in reverse order, so h, declared last, goes first, while the client
  // handed to it and the fakes still exist. Keep that order.
  FakeEnv fakes;
  net::HttpClient client = unguardedRelay();
  ServiceHarness h{0};
  Relay() {
    h.service().useRelayClient(client);
    testsupport::publishSetUp(); // some tests talk to the relay through their own client
  }
  testsupport::Reply send(const util::json::Value &request, httplib::Headers headers = {}) {
    return h.post("/api/source-request", util::json::encode(request), std::move(headers));
  }
  // Asks the relay for a path on the fake server; the call to the service is a POST whatever
  // method extra names. An extra that is no object, such as the null default, becomes an empty
  // one.
  testsupport::Reply get(const std::string &path, util::json::Value extra = {}) {
    util::json::Value r = extra.is_object() ? extra : util::json::Value::object();
    r["url"] = fakes.base() + path;
    return send(r);
  }
};

// Headers as the page sends them: [[name, value], ...].
util::json::Value pairs(std::initializer_list<std::pair<const char *, const char *>> list) {
  util::json::Value out = util::json::Value::array();
  for (const auto &[name, value] : list) {
    out.push_back(util::json::Value::array({name, value}));
  }
  return out;
}

util::json::Value parsed(const std::string &text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : util::json::Value();
}

} // namespace

// The fake's /echo answers with the request it got, so the checks see the target's side. In the
// first case "post" arrives as POST, and headers a script may not choose are dropped or replaced:
// Host becomes the fake's own. The second case passes its headers as an object instead of pairs
// and names no method, so it goes out as GET without its body.
TEST(SourceRequest, ScriptHeadersAndBodiesReachTheTarget) {
  Relay r;
  using util::json::Value;
  struct Case {
    Value request;
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> sent; // header, value ("" = absent)
  } cases[] = {
      {{{"method", "post"},
        {"headers", pairs({{"Referer", "https://y.qq.com/"},
                           {"Cookie", "uin=1; qm_keyst=abc"},
                           {"User-Agent", "Script/1.0"},
                           {"X-Custom", "  v  "},
                           {"Host", "evil.example"},
                           {"Connection", "close"},
                           {"Proxy-Authorization", "Basic eA=="},
                           {"Accept-Encoding", "br"}})},
        {"body", base64("a=1&b=中文\x01")}},
       "POST",
       "a=1&b=中文\x01",
       {{"referer", "https://y.qq.com/"},
        {"cookie", "uin=1; qm_keyst=abc"},
        {"user-agent", "Script/1.0"},
        {"x-custom", "v"},
        {"host", r.fakes.base().substr(7)},
        {"proxy-authorization", ""},
        {"accept-encoding", "gzip, deflate"},
        {"content-type", ""}, // none set by the script, none added
        {"accept", ""}}},
      {{{"headers", Value::object({{"X-Obj", "1"}, {"Accept", "*/*"}})},
        {"body", base64("ignored")}},
       "GET",
       "",
       {{"x-obj", "1"}, {"accept", "*/*"}, {"content-length", ""}}},
  };
  for (auto &c : cases) {
    auto reply = r.get("/echo?x=1", c.request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("X-Source-Url"), r.fakes.base() + "/echo?x=1");
    // The fake gzips JSON for a client that asks; the page gets it decoded, and the
    // headers that described the compressed form are gone.
    auto upstream = parsed(reply.header("X-Source-Headers"));
    EXPECT_EQ(upstream.value("content-type", ""), "application/json");
    EXPECT_FALSE(upstream.contains("content-encoding"));
    EXPECT_FALSE(upstream.contains("content-length"));
    auto echo = parsed(reply.body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_EQ(echo["query"], "x=1");
    for (const auto &[name, value] : c.sent) {
      // Looks for the key itself, because value(name, "") would give "" both for a missing header
      // and for one sent empty.
      if (value.empty()) {
        EXPECT_FALSE(echo["headers"].contains(name)) << c.method << " " << name;
      } else {
        EXPECT_EQ(echo["headers"].value(name, ""), value) << c.method << " " << name;
      }
    }
  }
}

TEST(SourceRequest, AnyUpstreamStatusIsReportedWithItsHeaders) {
  Relay r;
  // The query sets up the fake's answer: status 404, X-Twice sent twice, and X-Wide holding the
  // bytes E4 B8 AD and a quote.
  auto reply = r.get("/echo?status=404&set=X-Twice:a&set=X-Twice:b&set=X-Wide:%E4%B8%AD%22");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("X-Source-Status"), "404");
  EXPECT_EQ(reply.header("X-Source-Status-Text"), "Not Found");
  const std::string raw = reply.header("X-Source-Headers");
  // The JSON travels as a header value and has to stay printable ASCII, so a byte such as E4 must
  // appear in it as an escape.
  EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
      << raw;
  auto upstream = parsed(raw);
  EXPECT_EQ(upstream["x-twice"], "a, b");
  EXPECT_EQ(upstream["x-wide"], "\u00e4\u00b8\u00ad\""); // header bytes, as fetch reads them

  // Redirects (/hop/N makes N + 1 of them): 20 are followed, a 21st fails.
  auto followed = r.get("/hop/19");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.header("X-Source-Url"), r.fakes.base() + "/audio/song.mp3");
  EXPECT_EQ(r.get("/hop/20").body, kFailed);
}

// Tests both sides of the limit, 2 × 1024 × 1024 = 2097152 bytes and one more, with and without an
// announced length. A chunked reply announces no size, so its extra byte shows only while the body
// is being read.
TEST(SourceRequest, ReplyBodyLimitIsTwoMebibytes) {
  Relay r;
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/bytes/2097152", 200},
      {"/bytes/2097153", 502},
      {"/bytes-chunked/2097152", 200},
      {"/bytes-chunked/2097153", 502},
  };
  for (const auto &c : cases) {
    auto reply = r.get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::string(2097152, 'a')) << c.path;
      // Not compressed: the length stays as announced, where one was.
      EXPECT_EQ(parsed(reply.header("X-Source-Headers")).value("content-length", ""),
                c.path.starts_with("/bytes/") ? "2097152" : "")
          << c.path;
    } else {
      EXPECT_EQ(reply.body, kFailed) << c.path;
    }
  }
}

TEST(SourceRequest, TimeOutCoversTheBody) {
  Relay r;
  const auto start = std::chrono::steady_clock::now();
  auto reply = r.get("/stall.mp3", {{"timeout", 300}}); // headers at once, then silence
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.body, "音源请求超时\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SourceRequest, ManyRequestsAtOnceLeaveThreadsForThePage) {
  Relay r;
  r.h.service().useRelayLimit(2);
  std::vector<os::Thread> stalled;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < 2; ++i) {
    stalled.emplace_back([&] {
      // 1500 ms has to outlast the 500 ms wait below and the two calls after it, or a slot would
      // be free again and /echo would answer 200 instead of 503.
      if (r.get("/stall.mp3", {{"timeout", 1500}}).status == 504) {
        ++timedOut;
      }
    });
  }
  std::this_thread::sleep_for(500ms); // both slots taken by stalled upstream requests
  auto refused = r.get("/echo");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "音源请求过多，请稍后再试\n");
  EXPECT_EQ(r.h.get("/api/tasks").status, 200); // the page's own calls still run
  // timedOut is final only when both threads have ended, so this comes before the check.
  stalled.clear();
  EXPECT_EQ(timedOut, 2);
  EXPECT_EQ(r.get("/echo").status, 200); // the slots are free again
}

TEST(SourceRequest, PageHangingUpStopsTheUpstreamRequest) {
  std::atomic<bool> upstreamGone{false};
  testsupport::TestHttpServer target;
  target.http().Get("/slow", [&](const httplib::Request &, httplib::Response &res) {
    res.set_content_provider(1000, "text/plain", [&](size_t, size_t, httplib::DataSink &sink) {
      // Sends none of the 1000 bytes promised and watches for the connection to close. The loop
      // ends by itself after 500 × 10 ms = 5 s, later than the roughly 3.3 s at which the test
      // stops waiting, so running out cannot pass for a hang-up.
      for (int i = 0; i < 500 && sink.is_writable(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      upstreamGone = true;
      return false;
    });
  });
  target.start();
  Relay r;
  httplib::Client page("127.0.0.1", r.h.port());
  page.set_read_timeout(0, 300000); // gives up after 0.3 s
  // The result is ignored, since this call is meant to end in a read timeout. The 30 s given to
  // the relay lie far beyond the test's wait, so that timeout cannot be what ends the upstream
  // request.
  page.Post("/api/source-request", {{"Host", r.h.host()}},
            R"({"url":")" + target.url("/slow") + R"(","timeout":30000})", "application/json");
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!upstreamGone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(upstreamGone);
}

TEST(SourceRequest, RefusedRequestsSendNothing) {
  Relay r;
  const std::string own = "http://" + r.h.host();
  const std::string port = std::to_string(r.h.port());
  // A request that would succeed, so the 403 cases are refused for their headers alone.
  const std::string echo = R"({"url":")" + r.fakes.base() + R"(/echo"})";
  const std::string deep = std::string(17, '[') + std::string(17, ']');
  // Header blocks past 64 KiB: one huge value, and 900 headers of 1 KB.
  auto withHeaders = [&r](int count, std::size_t size) {
    util::json::Value h = util::json::Value::array();
    for (int i = 0; i < count; ++i) {
      h.push_back(util::json::Value::array({"X-" + std::to_string(i), std::string(size, 'v')}));
    }
    util::json::Value v = util::json::Value::object();
    v["url"] = r.fakes.base() + "/echo";
    v["headers"] = h;
    return util::json::encode(v);
  };
  struct Case {
    std::string method, body;
    httplib::Headers headers;
    int status;
    std::string message;
  } cases[] = {
      {"POST", echo, {{"Origin", "http://evil.example"}}, 403, "仅允许本机同源请求"},
      {"POST", echo, {{"Sec-Fetch-Site", "cross-site"}}, 403, "仅允许本机同源请求"},
      {"POST", echo, {{"Host", "evil.example:" + port}}, 403, "仅允许本机同源请求"},
      {"GET", "", {}, 405, "不支持的请求方法"},
      {"POST", "", {}, 400, "音源请求无效"},
      {"POST", "[1]", {}, 400, "音源请求无效"},
      {"POST", deep, {}, 400, "音源请求无效"},
      {"POST", R"({"url":"ftp://a.example/x"})", {}, 400, "音源请求地址无效"},
      {"POST", R"({"url":"http://u:p@a.example/"})", {}, 400, "音源请求地址无效"},
      {"POST", R"({"url":"/relative"})", {}, 400, "音源请求地址无效"},
      {"POST",
       R"({"url":"http://a.example/)" + std::string(8180, 'a') + R"("})",
       {},
       400,
       "音源请求地址无效"},
      {"POST", R"({"url":"http://a.example/","method":"GE T"})", {}, 400, "音源请求无效"},
      {"POST",
       R"({"url":"http://a.example/","method":"POST","body":"!!"})",
       {},
       400,
       "音源请求无效"},
      {"POST", R"({"url":"http://a.example/","timeout":"5"})", {}, 400, "音源请求无效"},
      {"POST",
       R"({"url":"http://a.example/","headers":[["X-A","a\r\nX-B: b"]]})",
       {},
       400,
       "音源请求头无效"},
      {"POST",
       R"({"url":"http://a.example/","headers":{"X-A":"a\u0000"}})",
       {},
       400,
       "音源请求头无效"},
      {"POST", R"({"url":"http://a.example/","headers":[["X A","b"]]})", {}, 400, "音源请求头无效"},
      {"POST", R"({"url":"http://a.example/","headers":[["X-A"]]})", {}, 400, "音源请求头无效"},
      {"POST", std::string(4 * 1024 * 1024 + 1, ' '), {}, 413, "音源请求过大：最多 4 MiB"},
      {"POST", withHeaders(1, 65530), {}, 400, "音源请求头过大：最多 64 KiB"},
      {"POST", withHeaders(900, 1000), {}, 400, "音源请求头过大：最多 64 KiB"},
  };
  for (const auto &c : cases) {
    auto reply =
        testsupport::request(r.h.port(), c.method, "/api/source-request", c.body, c.headers);
    // The cut keeps the 4 MiB body out of a failure message; on an empty body substr(0, 60) is
    // valid and gives an empty string.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(reply.body, c.message + "\n") << c.body.substr(0, 60);
  }
  EXPECT_EQ(r.fakes.fake().requestCount(), 0);
}

TEST(SourceRequest, HeaderBlockUpToTheLimitIsForwarded) {
  Relay r;
  util::json::Value headers = util::json::Value::array();
  // A line is the value plus 3 or 4 bytes of name and 4 for ": " and the line end: 10 × 4007 + 6 ×
  // 4008 = 64118 of 65536 bytes.
  for (int i = 0; i < 16; ++i) { // 16 lines of 4,000-odd bytes: just under 64 KiB in all
    headers.push_back(util::json::Value::array({"X-" + std::to_string(i), std::string(4000, 'v')}));
  }
  auto reply = r.get("/echo", util::json::Value::object({{"headers", headers}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(parsed(reply.body)["headers"].value("x-15", ""), std::string(4000, 'v'));
}

TEST(SourceRequest, GuardRefusesPrivateTargetsWithoutConnecting) {
  // A refused address and a failed connection give the same 502 text, so this counter is what
  // shows that /x was not reached.
  std::atomic<int> reached{0};
  testsupport::TestHttpServer target;
  target.http().Get("/x", [&](const httplib::Request &, httplib::Response &res) {
    ++reached;
    res.set_content("secret", "text/plain");
  });
  target.start();
  const std::string port = std::to_string(target.port());

  ServiceHarness shipped(0); // the guarded relay client
  // Loopback by number and by name, then private, link-local and other special ranges in IPv4 and
  // IPv6. The last entry is a NAT64 address whose final 32 bits, 0a00:0001, are 10.0.0.1.
  for (const std::string &url : std::vector<std::string>{
           "http://127.0.0.1:" + port + "/x", "http://localhost:" + port + "/x",
           "http://[::1]:" + port + "/x", "http://10.0.0.1/x", "http://192.168.1.10/x",
           "http://169.254.169.254/latest/meta-data", "http://100.64.0.1/x",
           // Refused before a socket exists: nothing leaves the machine.
           "http://0.0.0.1/x", "http://198.18.0.1/x", "http://240.0.0.1/x", "http://[2001:2::1]/x",
           "http://[64:ff9b::a00:1]/x"}) {
    auto reply = shipped.post("/api/source-request", R"({"url":")" + url + R"("})");
    EXPECT_EQ(reply.status, 502) << url;
    EXPECT_EQ(reply.body, kFailed) << url;
  }

  // A redirect is checked again: only the redirecting server is let through here, and its
  // Location points back at loopback.
  testsupport::TestHttpServer redirector;
  redirector.http().Get("/go", [&](const httplib::Request &, httplib::Response &res) {
    res.set_redirect(target.url("/x"));
  });
  redirector.start();
  net::ClientConfig c = server::sourceRelayClient().config();
  c.name = "test-relay-redirect";
  // Returning true lets the connection go ahead. The family is tested before sin_port is read, as
  // the cast fits only IPv4, and the port is in network byte order. The redirector passes by its
  // port; the target is on loopback under another port, so the second hop fails.
  c.guard = [redirectPort = redirector.port()](const sockaddr *addr, socklen_t len) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    return (addr->sa_family == AF_INET && ntohs(in->sin_port) == redirectPort) ||
           resolve::publicMediaAddress(addr, len);
  };
  const net::HttpClient viaRedirect(c);
  ServiceHarness h(0);
  h.service().useRelayClient(viaRedirect);
  auto reply = h.post("/api/source-request", R"({"url":")" + redirector.url("/go") + R"("})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, kFailed);
  EXPECT_EQ(reached.load(), 0);
}
