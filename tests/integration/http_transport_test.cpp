// The service's HTTP transport against broken and hostile clients, on a real loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "os/net.h"
#include "support/platform.h"
#include "support/service_harness.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;

using Raw = testsupport::LoopbackClient;

std::string head(const testsupport::ServiceHarness &h, const std::string &line,
                 const std::string &extra = "") {
  return line + "\r\nHost: " + h.host() + "\r\n" + extra + "\r\n";
}

int statusOf(const std::string &reply) {
  return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : -1;
}

int countOf(const std::string &s, const std::string &what) {
  int n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
    ++n;
  }
  return n;
}

using testsupport::threadsNamed;

server::HttpLimits smallLimits() {
  server::HttpLimits l;
  l.headTimeout = 500ms;
  l.quickThreads = 2;
  l.longThreads = 3;
  l.workerIdle = 200ms;
  return l;
}

TEST(HttpTransport, HeaderBlockIsBoundedWhateverItsShape) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  constexpr std::size_t kLimit = 64 * 1024;
  // A head of exactly `total` bytes whose last header is `name` filled up with `fill`.
  auto sized = [&h](std::size_t total, const std::string &name, const std::string &fill) {
    const std::string start = "GET /api/tasks HTTP/1.1\r\nHost: " + h.host() + "\r\n" + name + ": ";
    std::string value;
    while (value.size() + fill.size() <= total - start.size() - 4) {
      value += fill;
    }
    value.append(total - start.size() - 4 - value.size(), 'a');
    return start + value + "\r\n\r\n";
  };
  struct Case {
    std::string label, request;
    int status;
  } cases[] = {
      {"at the limit", sized(kLimit, "X-Filler", "a"), 200},
      {"one byte past it", sized(kLimit + 1, "X-Filler", "a"), 431},
      {"one large header well past it", sized(81472, "X-Filler", "a"), 431},
      {"a 51.7 KB cookie", sized(51700, "Cookie", "a"), 200},
      {"a cookie just past the limit", sized(kLimit + 1, "Cookie", "a"), 431},
      {"a 70 KB cookie", sized(70000, "Cookie", "a"), 431},
      {"a 90 KB cookie, more than MHD's pool can copy", sized(90000, "Cookie", "a"), 431},
      {"a thousand cookies", sized(5000, "Cookie", "a=b; "), 200},
      {"more cookies than MHD's pool has records for", sized(20000, "Cookie", "a=b; "), 431},
      {"tiny cookies up to the limit", sized(kLimit, "Cookie", "a=;"), 431},
  };
  for (const auto &c : cases) {
    Raw r(h.port());
    r.send(c.request);
    const std::string reply = r.readAll();
    EXPECT_EQ(statusOf(reply), c.status) << c.label;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1) << c.label; // one answer, one head
  }
  // Many small headers count the same as one large one.
  std::string many;
  for (int i = 0; i < 20000; ++i) {
    many += "X-" + std::to_string(i) + ": v\r\n";
  }
  Raw r(h.port());
  r.send(head(h, "GET /api/tasks HTTP/1.1", many));
  EXPECT_EQ(statusOf(r.readAll()), 431);
  // Around the size of MHD's pool, where a head leaves no room to build a reply, and far past
  // it, where MHD stops reading: every head is still answered, once. A client still sending
  // 8 MiB may meet the reset before the answer; the request is never served either way.
  for (std::size_t total = 2 * kLimit + 16 * 1024 - 2048; total < 2 * kLimit + 18 * 1024;
       total += 256) {
    Raw nearLimit(h.port());
    nearLimit.send(sized(total, "X-Filler", "a"));
    const std::string reply = nearLimit.readAll();
    EXPECT_EQ(statusOf(reply), 431) << total;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1) << total;
  }
  Raw huge(h.port());
  huge.send(sized(8 * 1024 * 1024, "X-Filler", "a"));
  const int got = statusOf(huge.readAll());
  EXPECT_TRUE(got == 431 || got == -1) << got;
}

TEST(HttpTransport, UnfinishedHeadsAreCut) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  Raw silent(h.port());
  Raw dripping(h.port());
  Raw kept(h.port());
  ASSERT_TRUE(silent.connected() && dripping.connected() && kept.connected());
  silent.send("GET /api/tasks HTTP/1.1\r\n");
  kept.send(head(h, "GET /api/tasks HTTP/1.1"));
  std::string first;
  while (countOf(first, "\r\n\r\n[]") == 0 && first.size() < 4096) {
    first += kept.readAll(100ms);
  }
  EXPECT_EQ(statusOf(first), 200);
  auto drip = std::async(std::launch::async, [&] {
    // One byte each 100 ms: the connection is never idle, yet its head never ends.
    for (int i = 0; i < 30 && dripping.send("x"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(silent.closedWithin(3000ms));
  EXPECT_TRUE(dripping.closedWithin(3000ms));
  EXPECT_TRUE(kept.closedWithin(3000ms)); // waiting for a next request counts the same
  drip.wait();
  EXPECT_EQ(h.get("/api/tasks").status, 200);
}

// Bodies the service cannot or will not read are refused before a byte of them is read:
// a transfer coding it does not implement, and a length past the route's limit when the
// client waits for "100 Continue" (which it never gets) or the body is too long to drain.
TEST(HttpTransport, UnreadableBodiesAreRefusedBeforeTheyAreSent) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  const std::string origin = "Origin: http://" + h.host() + "\r\n";
  struct Case {
    std::string line, headers;
    int status;
  } cases[] = {
      {"POST /api/cancel-task HTTP/1.1", "Transfer-Encoding: xchunked\r\n", 501},
      {"POST /api/cancel-task HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", 501},
      {"POST /api/cancel-task HTTP/1.1", "Transfer-Encoding: gzip\r\n", 501},
      {"POST /api/source-request HTTP/1.1", "Content-Length: 100000000\r\nExpect: 100-continue\r\n",
       413},
      // Longer than would be drained: answered at once though the client may be sending.
      {"POST /api/source-request HTTP/1.1", "Content-Length: 40000000\r\n", 413},
  };
  for (const auto &c : cases) {
    Raw r(h.port());
    r.send(head(h, c.line, "Content-Type: application/json\r\n" + origin + c.headers));
    const std::string reply = r.readAll(2000ms); // nothing more is sent: answered at once
    EXPECT_EQ(statusOf(reply), c.status) << c.headers;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1) << c.headers; // no "100 Continue" before it
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.headers;
  }
  // A body at the limit is read.
  Raw r(h.port());
  r.send(head(h, "POST /api/source-request HTTP/1.1",
              "Content-Type: application/json\r\nContent-Length: 2\r\n" + origin) +
         "{}");
  EXPECT_EQ(statusOf(r.readAll(2000ms)), 400); // the relay's own answer: no address
}

TEST(HttpTransport, DoubtfulBodyLengthsAreRefusedAtOnce) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  const std::string post = "POST /api/cancel-task HTTP/1.1";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      {"Content-Length: 2\r\nContent-Length: 5\r\n", "{}abc", 400},
      {"Content-Length: 2x\r\n", "{}", 400},
      {"Content-Length: -2\r\n", "{}", 400},
      {"Content-Length: +2\r\n", "{}", 400},
      {"Content-Length: abc\r\n", "{}", 400},
      {"Content-Length: 2, 2\r\n", "{}", 400},
      {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
      // The same length twice leaves no doubt: the handler's own answer (no task id).
      {"Content-Length: 2\r\nContent-Length: 2\r\n", "{}", 400},
      {"Content-Length: 13\r\n", R"({"id":"none"})", 200},
  };
  for (const auto &c : cases) {
    Raw r(h.port());
    r.send(head(h, post, json + "Origin: http://" + h.host() + "\r\n" + c.headers) + c.body);
    // Answered without waiting for more bytes; a refused request closes its connection.
    const std::string reply = r.readAll(2000ms);
    EXPECT_EQ(statusOf(reply), c.status) << c.headers;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1) << c.headers;
    if (c.headers.find("Content-Length: 2\r\nContent-Length: 2") != std::string::npos) {
      EXPECT_NE(reply.find("缺少任务"), std::string::npos) << reply;
    } else if (c.status == 400) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.headers;
    }
  }
}

// Heads MHD refuses on its own before the service sees them are answered once all the same.
TEST(HttpTransport, MalformedHeadsAreAnsweredOnce) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/tasks HTTP/1.1\r\n\r\n", 400}, // no Host
      {"HELLO\r\n\r\n", 400},
      {"GET /api/tasks HTTP/1.1 extra\r\nHost: " + h.host() + "\r\n\r\n", 400},
      {"GET /api/tasks HTTP/1.1\r\nHost: " + h.host() + "\r\nNo colon\r\n\r\n", 400},
      {"GET /api/tasks HTTP/9.9\r\nHost: " + h.host() + "\r\n\r\n", 505},
  };
  for (const auto &c : cases) {
    Raw r(h.port());
    r.send(c.request);
    const std::string reply = r.readAll(2000ms);
    EXPECT_EQ(statusOf(reply), c.status) << c.request;
    EXPECT_EQ(countOf(reply, "HTTP/1.1 "), 1) << c.request;
  }
}

TEST(HttpTransport, PipelinedRequestsAreAnsweredInOrder) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  Raw r(h.port());
  r.send(head(h, "GET /api/tasks HTTP/1.1") + head(h, "GET /api/config HTTP/1.1") +
         head(h, "GET /assets/index-CRt9sIin.css HTTP/1.1") +
         head(h, "POST /api/cancel-task HTTP/1.1",
              "Content-Type: application/json\r\nContent-Length: 2\r\nOrigin: http://" + h.host() +
                  "\r\n") +
         "{}" + head(h, "GET /logo.png HTTP/1.1", "Connection: close\r\n"));
  const std::string all = r.readAll();
  std::vector<std::size_t> at = {all.find("\r\n\r\n[]"), all.find("\"appName\""),
                                 all.find("body{}"), all.find("缺少任务"), all.find("image/png")};
  EXPECT_EQ(countOf(all, "HTTP/1.1 "), 5) << all;
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i << all;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }
}

TEST(HttpTransport, ListenBacklogHoldsManyConnectingClients) {
  auto listener = server::listenLoopback(0);
  ASSERT_TRUE(listener);
  // Nobody accepts: only the backlog holds the connections that complete.
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Raw>(listener->port, false));
  }
  int established = 0;
  for (auto &c : clients) {
    if (c->established(1000ms)) {
      ++established;
    }
  }
  clients.clear();
  os::closeSocket(listener->fd);
  EXPECT_GE(established, 128);
}

TEST(HttpTransport, QuickRoutesAnswerWhileLongHandlersAndSlowClientsWait) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  testsupport::Gate release;
  std::atomic<int> picking{0};
  h.service().useDesktop({.pickFolder = [&](const std::string &) -> util::Result<std::string> {
                            picking.fetch_add(1);
                            release.wait();
                            return std::string("/picked");
                          },
                          .openFolder = [](const std::string &) {},
                          .showItem = [](const std::string &) {}});
  // More blocked dialogs than long threads, and clients that send half a head or half a
  // small body and then nothing.
  std::vector<std::future<testsupport::Reply>> dialogs;
  for (int i = 0; i < 8; ++i) {
    dialogs.push_back(std::async(std::launch::async, [&] { return h.get("/api/select-dir"); }));
  }
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Raw>(h.port()));
    slow.back()->send(i % 2 == 0
                          ? "GET /api/tasks HTTP/1.1\r\nHost: "
                          : head(h, "POST /api/cancel-task HTTP/1.1",
                                 "Content-Length: 100\r\nOrigin: http://" + h.host() + "\r\n") +
                                "{\"id\":");
  }
  while (picking.load() < 3) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.get("/api/tasks").status, 200);
  EXPECT_EQ(h.get("/api/config").status, 200);
  EXPECT_EQ(h.get("/").status, 200);
  EXPECT_EQ(h.post("/api/cancel-task", R"({"id":"none"})").status, 200);
  EXPECT_EQ(picking.load(), 3); // the rest wait for a long thread, not a quick one
  release.open();
  for (auto &d : dialogs) {
    EXPECT_EQ(d.get().body, "{\"selectedDir\":\"/picked\"}\n");
  }
}

TEST(HttpTransport, IdleWorkersEnd) {
  testsupport::ServiceHarness h(3, {}, nullptr, smallLimits());
  std::vector<std::future<testsupport::Reply>> burst;
  for (int i = 0; i < 20; ++i) {
    burst.push_back(std::async(std::launch::async, [&] { return h.get("/api/tasks"); }));
  }
  for (auto &b : burst) {
    EXPECT_EQ(b.get().status, 200);
  }
  EXPECT_LE(threadsNamed("http-quick"), 2);
  for (int i = 0; i < 100 && threadsNamed("http-") > 3; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(threadsNamed("http-quick") + threadsNamed("http-long"), 0);
  EXPECT_EQ(threadsNamed("http-poll"), 1);
}

} // namespace
