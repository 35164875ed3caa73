/*
 * Exercises the audio probe at two levels: direct calls to resolve::probeAudio against a loopback
 * server, and HTTP requests to /api/probe-audio on a running service. The loopback fixture offers
 * one path for each kind of server reply, and a table pairs those paths with the format, size or
 * error text expected. A client without the address guard is needed there, because the shipped
 * client is expected to refuse the same loopback address before any handler runs. The endpoint
 * table then fixes which refusal wins when a request could fail several checks.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "resolve/probe.h"
#include "support/service_harness.h"
#include "support/test_http_server.h"

using testsupport::ServiceHarness;

namespace {

// httplib slices every reply for a Range header and writes its own Content-Range; these
// handlers answer ranges themselves, as real CDNs do.
void ownRanges(const httplib::Request &req) {
  // Only the parsed ranges are emptied. The raw Range header stays, so a handler can still read it
  // after this call.
  const_cast<httplib::Request &>(req).ranges.clear();
}

const std::string kMp3 = testsupport::fakeMp3(5000);

// A loopback audio server. The probe logic is checked against it through a client without
// the public-address guard; the shipped client refuses loopback by design.
class ProbeTarget {
public:
  ProbeTarget() {
    auto &h = server_.http();
    h.Get("/partial.mp3", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      // The exact range is part of the contract: 0-511 is inclusive, so 512 bytes. A probe that
      // asked for anything else would get a 500 and fail its table row.
      if (req.get_header_value("Range") != "bytes=0-511") {
        res.status = 500;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-511/5000");
      res.set_content(kMp3.substr(0, 512), "audio/mpeg");
    });
    h.Get("/star.mp3", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.status = 206;
      // The asterisk means the total is unknown. The probe must still accept the reply, and
      // reports the size as -1.
      res.set_header("Content-Range", "bytes 0-511/*");
      res.set_content(kMp3.substr(0, 512), "audio/mpeg");
    });
    h.Get("/liar.mp3", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.status = 206;
      // A total of 511 cannot hold a byte at offset 511, which needs at least 512, so the header
      // contradicts itself and the reply must be refused.
      res.set_header("Content-Range", "bytes 0-511/511");
      res.set_content(kMp3.substr(0, 512), "audio/mpeg");
    });
    h.Get("/norange.mp3", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.status = 206; // 206 without any Content-Range
      res.set_content(kMp3.substr(0, 512), "audio/mpeg");
    });
    h.Get("/416.mp3", [this](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      ++asked416;
      if (req.has_header("Range")) {
        res.status = 416;
        return;
      }
      res.set_header("X-Len", "5000000");
      // The length is declared up front and the body is produced piece by piece, so the 5,000,000
      // in the table can be checked without building a body of that size in memory.
      res.set_content_provider(5000000, "audio/mpeg", [](size_t, size_t, httplib::DataSink &sink) {
        sink.write(kMp3.data(), 4096);
        return true;
      });
    });
    h.Get("/full.flac", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.set_content(testsupport::fakeFlac(3000), "audio/flac"); // ignores Range
    });
    h.Get("/song.m4a", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      // The length of 16 is passed because the data starts with a NUL, where a plain C string
      // would end. The literal is split after \x20 because the "f" that follows is a hex digit and
      // would be read as part of the escape.
      res.set_content(std::string("\0\0\0\x20"
                                  "ftypM4A \0\0\0\0",
                                  16),
                      "audio/mp4");
    });
    h.Get("/page.html", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.set_content("<!DOCTYPE html><html></html>", "text/html");
    });
    h.Get("/missing", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.status = 404;
    });
    h.Get("/to-port", [](const httplib::Request &req, httplib::Response &res) {
      ownRanges(req);
      res.set_redirect("https://cdn.example:8443/a.mp3");
    });
    // Started last, so the routes are all registered before the server can take a request.
    server_.start();
  }
  std::string url(const std::string &p) const { return server_.url(p); }
  // Server threads write it while the test reads it, hence atomic. It is declared before server_,
  // so it is destroyed after it and outlives the handlers that count here.
  std::atomic<int> asked416{0};

private:
  testsupport::TestHttpServer server_;
};

net::HttpClient unguardedProbeClient() {
  net::ClientConfig c;
  c.name = "test-probe";
  c.totalTimeout = std::chrono::milliseconds(5000);
  c.maxRedirects = 0;
  c.receiveBuffer = 1024;
  return net::HttpClient(c);
}

} // namespace

// An empty error marks a row that must succeed, with format and size compared. In the other rows
// only the error text is compared, and the format and size are placeholders.
TEST(ProbeAudio, OutcomesTable) {
  ProbeTarget t;
  const auto client = unguardedProbeClient();
  struct Case {
    std::string path, format;
    std::int64_t size;
    std::string error;
  } cases[] = {
      {"/partial.mp3", "mp3", 5000, ""},
      {"/star.mp3", "mp3", -1, ""},
      {"/416.mp3", "mp3", 5000000, ""},
      {"/full.flac", "flac", 3000, ""},
      {"/song.m4a", "m4a", 16, ""},
      {"/liar.mp3", "", 0, "音频分段响应无效"},
      {"/norange.mp3", "", 0, "音频分段响应无效"},
      {"/page.html", "", 0, "响应没有可识别的音频文件头"},
      {"/missing", "", 0, "音频服务返回 HTTP 404"},
      {"/to-port", "", 0, "音频探测网络失败或超时"},
  };
  for (const auto &c : cases) {
    auto r = resolve::probeAudio({}, client, t.url(c.path));
    if (c.error.empty()) {
      // ASSERT leaves the test at the first wrong outcome, so r is not dereferenced when it holds
      // an error.
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->Format, c.format) << c.path;
      EXPECT_EQ(r->Size, c.size) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.error) << c.path;
    }
  }
  // The counter adds up over the fixture's life, so this total relies on /416.mp3 standing in just
  // one row: a ranged request answered 416, then a plain one.
  EXPECT_EQ(t.asked416.load(), 2); // one retry without Range, no more
}

TEST(ProbeAudio, GuardRefusesLoopbackWithoutConnecting) {
  std::atomic<int> connections{0};
  testsupport::TestHttpServer s;
  s.http().Get("/a.mp3", [&connections](const httplib::Request &req, httplib::Response &res) {
    ownRanges(req);
    ++connections;
    res.set_content(kMp3, "audio/mpeg");
  });
  s.start();
  auto r = resolve::probeAudio({}, resolve::mediaProbeClient(), s.url("/a.mp3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "音频探测网络失败或超时");
  EXPECT_EQ(connections.load(), 0);
  // Covers private ranges, the shared 100.64 range, IPv6 loopback and a host name that must be
  // resolved first. The message is the general network one, so it does not tell the caller that
  // the address was refused.
  for (const std::string link :
       {"http://10.0.0.1/a.mp3", "http://192.168.1.10/a.mp3", "http://100.64.0.1/a.mp3",
        "http://[::1]/a.mp3", "http://localhost/a.mp3"}) {
    auto refused = resolve::probeAudio({}, resolve::mediaProbeClient(), link);
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error().text(), "音频探测网络失败或超时") << link;
  }
}

TEST(ProbeEndpoint, CheckOrderAndReplies) {
  ServiceHarness h(0);
  const std::string port = std::to_string(h.port());
  const auto own = httplib::Headers{{"Origin", "http://" + h.host()}};
  // Rows follow the order of the checks: method, caller, content type, JSON body, address, port,
  // and last the probe itself with 502. The 13,000-character url gets the invalid-request text,
  // not the invalid-address one.
  struct Case {
    std::string method;
    httplib::Headers headers;
    std::string body, contentType;
    int status;
    std::string message;
  } cases[] = {
      {"GET", {}, "", "", 405, "不支持的请求方法"},
      // The method is refused before the caller is looked at.
      {"GET", {{"Host", "evil.example:" + port}}, "", "", 405, "不支持的请求方法"},
      {"POST",
       {{"Host", "evil.example:" + port}},
       "{}",
       "application/json",
       403,
       "仅允许本机同源音频探测"},
      {"POST",
       {{"Origin", "http://localhost:" + port}},
       "{}",
       "application/json",
       403,
       "仅允许本机同源音频探测"},
      {"POST",
       {{"Sec-Fetch-Site", "cross-site"}},
       "{}",
       "application/json",
       403,
       "仅允许本机同源音频探测"},
      {"POST", own, "{\"url\":\"x\"}", "text/plain", 415, "音频探测仅接收 JSON"},
      {"POST", own, "[1]", "application/json; charset=utf-8", 400, "音频探测请求无效"},
      {"POST", own, "{\"url\":5}", "application/json", 400, "音频探测请求无效"},
      {"POST", own, "{\"url\":\"" + std::string(13000, 'a') + "\"}", "application/json", 400,
       "音频探测请求无效"},
      {"POST", own, "null", "application/json", 400, "无效的音频地址"},
      {"POST", own, "{\"URL\":\" ftp://a/b \"}", "Application/JSON", 400, "无效的音频地址"},
      {"POST", own, "{\"url\":\"https://a.example:8443/x\"}", "application/json", 400,
       "不支持的音频端口"},
      {"POST", own, "{\"url\":\"http://127.0.0.1/x.mp3\"}", "application/json", 502,
       "音频探测网络失败或超时"},
  };
  for (const auto &c : cases) {
    auto r = testsupport::request(h.port(), c.method, "/api/probe-audio", c.body, c.headers,
                                  c.contentType);
    // Cutting the body to 40 characters keeps the 13,000-character row from flooding the failure
    // output.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.message + "\n") << c.body.substr(0, 40);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST");
    }
  }
}
