#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "os/stop.h"
#include "support/platform.h"
#include "support/test_http_server.h"
#include "support/threads.h"

using namespace std::chrono_literals;

namespace {

net::ClientConfig config(const std::string &name) {
  net::ClientConfig c;
  c.name = name;
  return c;
}

class SlowServer {
public:
  SlowServer() {
    server_.http().Get("/hang", [](const httplib::Request &, httplib::Response &res) {
      std::this_thread::sleep_for(1500ms); // no headers for a while
      res.set_content("late", "text/plain");
    });
    server_.http().Get("/big", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    server_.http().Get("/echo", [](const httplib::Request &req, httplib::Response &res) {
      res.set_content(req.get_header_value("X-Test") + "|" +
                          req.get_header_value("Accept-Encoding"),
                      "text/plain");
    });
    server_.start();
  }
  std::string url(const std::string &p) const { return server_.url(p); }

private:
  testsupport::TestHttpServer server_;
};

} // namespace

TEST(HttpClient, CancellationEndsAWaitAtOnce) {
  SlowServer s;
  net::HttpClient client(config("t-cancel"));
  os::StopSource stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client.open({.url = s.url("/hang")}, stop.get_token());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(util::ErrorKind::Stopped));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(HttpClient, TotalTimeoutAndBodyLimit) {
  SlowServer s;
  auto c = config("t-timeout");
  c.totalTimeout = 200ms;
  net::HttpClient timed(c);
  auto r = timed.open({.url = s.url("/hang")}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(util::ErrorKind::Timeout)) << r.error().text();

  net::HttpClient plain(config("t-plain"));
  auto full = plain.fetch({.url = s.url("/big")}, {}, 1000);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.size(), 1000u);
  EXPECT_TRUE(full->truncated);
  // Headers go out as given; no compression is asked for.
  auto echo = plain.fetch({.url = s.url("/echo"), .headers = {{"X-Test", "v"}}}, {}, 100);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "v|");
}

TEST(HttpClient, AddressGuardRefusesBeforeConnecting) {
  SlowServer s;
  auto c = config("t-guard");
  int asked = 0;
  c.guard = [&asked](const sockaddr *addr, socklen_t) {
    ++asked;
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    return !(addr->sa_family == AF_INET && (ntohl(in->sin_addr.s_addr) >> 24) == 127);
  };
  net::HttpClient guarded(c);
  auto r = guarded.open({.url = s.url("/big")}, {});
  ASSERT_FALSE(r);
  EXPECT_GE(asked, 1);
}

// A failed connection says why: nothing listening, or a peer that does not speak TLS.
TEST(HttpClient, FailuresCarryTheirKind) {
  SlowServer s;
  const std::string plain = s.url("/big");
  const std::string closedPort = [] {
    testsupport::TestHttpServer gone;
    gone.start();
    return gone.url("/");
  }();
  const struct {
    std::string url;
    util::ErrorKind kind;
  } cases[] = {
      {closedPort, util::ErrorKind::ConnectionRefused},
      {"https://" + plain.substr(plain.find("://") + 3), util::ErrorKind::TLS},
  };
  auto c = config("t-kinds");
  c.totalTimeout = 10s;
  net::HttpClient client(c);
  for (const auto &k : cases) {
    auto r = client.open({.url = k.url}, {});
    ASSERT_FALSE(r) << k.url;
    EXPECT_EQ(r.error().code(), k.kind) << k.url << ": " << r.error().text();
    EXPECT_EQ(util::errorCodeName(r.error().code()), "network");
  }
}

TEST(HttpClient, ProxyFromEnvironment) {
  testsupport::setEnv("HTTP_PROXY", "http://proxy.example:3128");
  testsupport::setEnv("HTTPS_PROXY", "http://secure.example:3128");
  testsupport::setEnv("NO_PROXY", "skip.example,.inner.example");
  EXPECT_EQ(net::proxyFromEnvironment("http://search.kuwo.cn/r.s"), "http://proxy.example:3128");
  EXPECT_EQ(net::proxyFromEnvironment("https://music.163.com/"), "http://secure.example:3128");
  EXPECT_EQ(net::proxyFromEnvironment("http://skip.example/x"), "");
  EXPECT_EQ(net::proxyFromEnvironment("http://a.skip.example/x"), "");
  EXPECT_EQ(net::proxyFromEnvironment("http://deep.inner.example/x"), "");
  EXPECT_EQ(net::proxyFromEnvironment("http://127.0.0.1:8080/x"), "");
  testsupport::unsetEnv("HTTP_PROXY");
  testsupport::unsetEnv("HTTPS_PROXY");
  testsupport::unsetEnv("NO_PROXY");
  EXPECT_EQ(net::proxyFromEnvironment("http://search.kuwo.cn/r.s"), "");
}

// Long-lived threads that each made one request (the service's request threads) hold no
// handles or connections of their own: idle handles are shared and bounded.
TEST(HttpClient, IdleHandlesAreBoundedAcrossThreads) {
  SlowServer s;
  net::HttpClient client(config("t-pool"));
  auto openDescriptors = [] { return testsupport::openHandles(); };
  ASSERT_TRUE(client.fetch({.url = s.url("/big")}, {}, 1000)); // server and pool warmed up
  constexpr int kThreads = 24;
  testsupport::Barrier started(kThreads + 1);
  testsupport::Barrier requestsDone(kThreads + 1);
  testsupport::Barrier mayEnd(kThreads + 1);
  std::vector<os::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      started.arriveAndWait();
      started.arriveAndWait();
      EXPECT_TRUE(client.fetch({.url = s.url("/echo")}, {}, 1000));
      requestsDone.arriveAndWait();
      mayEnd.arriveAndWait(); // still alive while the descriptors are counted
    });
  }
  // Counted once the threads exist: on Windows each holds a handle of its own.
  started.arriveAndWait();
  const auto before = openDescriptors();
  started.arriveAndWait();
  requestsDone.arriveAndWait();
  // The server's ends of dropped connections close once it notices.
  auto during = openDescriptors();
  for (int i = 0; i < 200 && during - before > 16; ++i) {
    std::this_thread::sleep_for(10ms);
    during = openDescriptors();
  }
  mayEnd.arriveAndWait();
  threads.clear();
  // A pair holds a wake-up socket pair and its connection (and the server's end of it, here
  // in the same process): at most 4 idle pairs stay, 4 descriptors each.
  EXPECT_LE(during - before, 16) << "before " << before << ", during " << during;
}
