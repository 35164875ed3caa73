/*
 * Runs httplib servers for fakes on loopback and gives tests a client that sends requests. Under
 * ThreadSanitizer the two sides are tied together by one shared address: request() releases it
 * before connecting, and the pool's workers acquire it before handling a connection. In other
 * builds both marks do nothing.
 */
#include "support/test_http_server.h"

#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace testsupport {
namespace {

// Only its address is used, as the meeting point of release and acquire; nothing reads or writes
// the value.
[[maybe_unused]] char loopbackEdge;

// Wraps httplib's thread pool so that each task first calls setUpSeen() on the worker that runs
// it, not on the accepting thread.
class MarkingPool final : public httplib::TaskQueue {
public:
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn)] {
      setUpSeen();
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

private:
  // A connection holds its worker while it is kept alive, so up to 16 connections are served at
  // once.
  httplib::ThreadPool pool_{16};
};

} // namespace

void setUpSeen() {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&loopbackEdge);
#endif
}

void publishSetUp() {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&loopbackEdge);
#endif
}

TestHttpServer::TestHttpServer() : http_(std::make_unique<httplib::Server>()) {
  http_->new_task_queue = [] { return new MarkingPool(); };
  // Idle connections are dropped after a second, which keeps the join in the destructor short.
  http_->set_keep_alive_timeout(1);
  http_->set_keep_alive_max_count(1000); // clients may keep one connection for a whole test
  http_->set_tcp_nodelay(true);
}

TestHttpServer::~TestHttpServer() {
  // Not joinable when start() was never called or failed to bind; then there is nothing to stop.
  if (thread_.joinable()) {
    http_->stop();
    thread_.join();
  }
}

int TestHttpServer::start() {
  port_ = http_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("cannot bind test server");
  }
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // Returns only once the server is running, so a destructor that follows at once has a running
  // server to stop.
  while (!http_->is_running()) {
    std::this_thread::yield();
  }
  return port_;
}

std::string TestHttpServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// A size under 4 cuts the header short: 2 gives just its first two bytes, 0 an empty string.
std::string fakeMp3(std::size_t size) {
  std::string s(size, '\x55');
  const char head[] = {'\xFF', '\xFB', '\x90', '\x00'};
  for (std::size_t i = 0; i < 4 && i < size; ++i) {
    s[i] = head[i];
  }
  return s;
}

std::string fakeFlac(std::size_t size) {
  std::string s(size, '\x00');
  const char head[] = {'f', 'L', 'a', 'C', 0, 0, 0, 34};
  for (std::size_t i = 0; i < 8 && i < size; ++i) {
    s[i] = head[i];
  }
  return s;
}

// Names match without regard to case; a missing header and an empty one both give "".
std::string Reply::header(const std::string &name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Reply request(int port, const std::string &method, const std::string &path, const std::string &body,
              httplib::Headers headers, const std::string &contentType) {
  publishSetUp();
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  // Leaves a compressed body as it was sent, so tests can check the encoding.
  cli.set_decompress(false);
  cli.set_url_encode(false); // targets go out exactly as the test wrote them
  if (headers.find("Host") == headers.end()) {
    headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
  }
  // Stays empty for a method not listed below, which then reports status -1 just like a failed
  // connection.
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    r = cli.Get(path, headers);
  } else if (method == "POST") {
    r = cli.Post(path, headers, body, contentType);
  } else if (method == "PUT") {
    r = cli.Put(path, headers, body, contentType);
  } else if (method == "DELETE") {
    r = cli.Delete(path, headers, body, contentType);
  } else if (method == "OPTIONS") {
    r = cli.Options(path, headers);
  } else if (method == "HEAD") {
    r = cli.Head(path, headers);
  }
  Reply out;
  if (!r) {
    out.status = -1;
    return out;
  }
  out.status = r->status;
  out.headers = r->headers;
  out.body = r->body;
  return out;
}

} // namespace testsupport
