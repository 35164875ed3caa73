#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "os/socket_types.h"
#include "server/http.h"
#include "util/error.h"

namespace server {

// What one client may take of the service.
struct HttpLimits {
  // Request line and header block as sent, whatever their shape; 431 past it.
  std::size_t headBytes = 64 * 1024;
  // A request head (or the next one on a kept connection) not complete by then is cut.
  std::chrono::milliseconds headTimeout{10000};
  // A request body not complete by then is cut.
  std::chrono::milliseconds bodyTimeout{60000};
  unsigned idleSeconds = 10; // a connection with no traffic at all is closed
  unsigned maxConnections = 768;
  // Threads for the routes that answer at once, and for those that may wait for seconds
  // (platform calls, dialogs, a waiting order): long ones never take the quick ones.
  int quickThreads = 8;
  int longThreads = 48;
  // A worker idle this long ends, and its per-thread connections and memory with it.
  std::chrono::milliseconds workerIdle{5000};
};

// The listening socket's backlog.
inline constexpr int kListenBacklog = 512;

// The local web service's HTTP/1.1 transport: one polling thread reads and parses every
// connection; a finished request is answered on a worker while its connection waits
// suspended, so slow clients and long handlers hold no thread that other requests need.
// An AcceptGate (accept_gate.h) accepts connections and looks at each one's first head
// before the polling thread takes it, so that heads the HTTP library would answer badly are
// answered once.
class HttpService {
public:
  using Dispatch = std::function<void(Request &, Reply &)>;
  // True for a request whose handler may wait for seconds.
  using IsLong = std::function<bool(const Request &)>;
  // Looks at a request once its head is in, before any body byte is read or "100 Continue"
  // is sent, on the polling thread (so it must be quick): false refuses it with the reply
  // written into the response, and the connection closes after it.
  using Screen = std::function<bool(const Request &, Reply &)>;

  // Serves on `listenFd` (a bound, listening TCP socket; the service takes it over).
  static util::Result<std::unique_ptr<HttpService>> start(os::Socket listenFd, Dispatch dispatch,
                                                          IsLong isLong, HttpLimits limits = {},
                                                          Screen screen = {});
  ~HttpService(); // lets the running handlers finish, then closes every connection
  HttpService(const HttpService &) = delete;
  HttpService &operator=(const HttpService &) = delete;

  // Stops accepting; running handlers still finish and are answered.
  void stopAccepting();

  struct Impl;

private:
  explicit HttpService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listening TCP socket on 127.0.0.1:port (0: any free port) with the service's backlog.
struct Listener {
  os::Socket fd = os::kNoSocket;
  int port = 0;
};
util::Result<Listener> listenLoopback(int port);

} // namespace server
