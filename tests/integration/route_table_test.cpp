// Every line of the service's route table, checked against the running service: the methods
// it takes, who its guard lets in and which workers answer it. The cases come from the table
// itself, so a route added later is covered without a line here.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "os/sync.h"
#include "support/service_harness.h"

using testsupport::ServiceHarness;

namespace {

constexpr const char *kAllMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};

// Every method some line of the path takes; empty when one takes any.
std::set<std::string> methodsOf(const server::RouteTable &table, const std::string &path) {
  std::set<std::string> out;
  for (const auto &r : table.routes()) {
    if (r.path != path) {
      continue;
    }
    if (r.methods.empty()) {
      return {};
    }
    out.insert(r.methods.begin(), r.methods.end());
  }
  return out;
}

// A desktop whose folder chooser stays open until released: it holds a long worker.
struct HeldChooser {
  os::Mutex mu;
  os::CondVar cv;
  int open = 0;
  bool released = false;

  server::DesktopActions actions() {
    return {.pickFolder = [this](const std::string &) -> util::Result<std::string> {
              std::unique_lock lock(mu);
              ++open;
              cv.notify_all();
              cv.wait(lock, [this] { return released; });
              return std::string();
            },
            .openFolder = [](const std::string &) {},
            .showItem = [](const std::string &) {}};
  }
  void waitOpen(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

} // namespace

TEST(RouteTable, MethodsAndGuardsAsTheTableSays) {
  ServiceHarness h(0);
  HeldChooser chooser;
  chooser.release(); // a dialog, should a request reach one, answers at once
  h.service().useDesktop(chooser.actions());
  const auto &table = h.service().routes();
  const std::string port = std::to_string(h.port());
  const httplib::Headers foreignOrigin{{"Origin", "https://evil.example"}};
  const httplib::Headers foreignHost{{"Host", "evil.example:" + port}};
  ASSERT_FALSE(table.routes().empty());
  EXPECT_EQ(table.allowed("/api/concurrency"), "GET, POST"); // HEAD goes with GET
  for (const auto &route : table.routes()) {
    SCOPED_TRACE(route.path);
    const auto taken = methodsOf(table, route.path);
    const std::string guardText = route.guard == server::Guard::LocalProbe
                                      ? "仅允许本机同源音频探测\n"
                                      : "仅允许本机同源请求\n";
    for (const std::string method : kAllMethods) {
      SCOPED_TRACE(method);
      const bool takes = taken.empty() || taken.contains(method);
      if (!takes) {
        auto r = testsupport::request(h.port(), method, route.path, "", {});
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("Allow"), table.allowed(route.path));
        continue;
      }
      // Every guard refuses a foreign Host, whatever the method.
      auto host = testsupport::request(h.port(), method, route.path, "", foreignHost);
      EXPECT_EQ(host.status, 403);
      if (method != "HEAD") {
        EXPECT_EQ(host.body, guardText);
      }
      const bool reads = method == "GET" || method == "HEAD";
      const bool originRefused = route.guard == server::Guard::Desktop ||
                                 route.guard == server::Guard::LocalProbe ||
                                 (route.guard == server::Guard::SameOrigin && !reads);
      if (originRefused) {
        auto r = testsupport::request(h.port(), method, route.path, "", foreignOrigin);
        EXPECT_EQ(r.status, 403);
        auto site = testsupport::request(h.port(), method, route.path, "",
                                         {{"Sec-Fetch-Site", "cross-site"}});
        EXPECT_EQ(site.status, 403);
      } else if (reads) {
        // Reads from any page get through the guard to the handler (which may still refuse
        // what it is asked, but not as a guard).
        auto r = testsupport::request(h.port(), method, route.path, "", foreignOrigin);
        EXPECT_NE(r.status, 403) << r.body;
      }
      if (route.guard == server::Guard::Desktop) {
        // A picture or frame of any page, ours included, never acts on the desktop.
        auto r =
            testsupport::request(h.port(), method, route.path, "", {{"Sec-Fetch-Dest", "image"}});
        EXPECT_EQ(r.status, 403);
      }
    }
  }
}

TEST(RouteTable, QuickRoutesAnswerWhileEveryLongWorkerWaits) {
  server::HttpLimits limits;
  limits.longThreads = 2;
  ServiceHarness h(0, {}, nullptr, limits);
  HeldChooser chooser;
  h.service().useDesktop(chooser.actions());
  const httplib::Headers own{{"Origin", "http://" + h.host()}};
  std::vector<std::future<testsupport::Reply>> holders;
  for (int i = 0; i < limits.longThreads; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      return testsupport::request(h.port(), "POST", "/api/select-dir", "", own);
    }));
  }
  chooser.waitOpen(limits.longThreads);

  // A request to a long route now waits for a worker, whatever it asks; one to a quick
  // route is answered at once.
  const httplib::Headers foreignHost{{"Host", "evil.example:" + std::to_string(h.port())}};
  std::vector<std::pair<std::string, std::future<testsupport::Reply>>> waiting;
  std::set<std::string> seen;
  for (const auto &route : h.service().routes().routes()) {
    if (!seen.insert(route.path).second) {
      continue;
    }
    if (route.pool == server::Pool::Quick) {
      auto r = testsupport::request(h.port(), "GET", route.path, "", foreignHost);
      EXPECT_EQ(r.status, 403) << route.path;
      continue;
    }
    waiting.emplace_back(route.path, std::async(std::launch::async, [&h, &foreignHost, route] {
                           return testsupport::request(h.port(), "GET", route.path, "",
                                                       foreignHost);
                         }));
  }
  ASSERT_FALSE(waiting.empty());
  for (auto &[path, reply] : waiting) {
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << path << " was answered while every long worker was taken";
  }
  chooser.release();
  for (auto &[path, reply] : waiting) {
    const int status = reply.get().status; // refused by its guard or, first, its methods
    EXPECT_TRUE(status == 403 || status == 405) << path << ": " << status;
  }
  for (auto &r : holders) {
    EXPECT_EQ(r.get().status, 200);
  }
}
