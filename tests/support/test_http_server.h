#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace testsupport {

// An httplib server on an ephemeral loopback port, running on its own thread for the
// lifetime of the object. Register handlers on `http()` before calling start().
class TestHttpServer {
public:
  TestHttpServer();
  ~TestHttpServer();
  httplib::Server &http() { return *http_; }
  // Binds and starts serving; returns the port.
  int start();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string &path) const;

private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

// ThreadSanitizer does not see the order a loopback connection gives: what a test set up
// before it sent a request is read by a server's threads once the request arrives. The
// test servers mark every connection they take; this marks what the calling thread has set
// up so far as seen by them. request() calls it; so does set-up that others reach through
// their own clients.
void publishSetUp();
// The server side of publishSetUp: called on a server's thread before it handles a request.
void setUpSeen();

// A minimal valid MP3 frame header followed by filler, `size` bytes in all.
std::string fakeMp3(std::size_t size);
// "fLaC" followed by filler.
std::string fakeFlac(std::size_t size);

// A plain HTTP/1.1 client for talking to the service under test.
struct Reply {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  [[nodiscard]] std::string header(const std::string &name) const;
};
Reply request(int port, const std::string &method, const std::string &path,
              const std::string &body = "", httplib::Headers headers = {},
              const std::string &contentType = "application/json");

} // namespace testsupport
