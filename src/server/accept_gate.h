#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "os/socket_types.h"
#include "server/http.h"

namespace server {

// What the gate lets through to the HTTP library.
struct GateLimits {
  std::size_t headBytes = 0; // a first head past it is refused with 431
  std::size_t poolBytes = 0; // the HTTP library's memory per connection, which the head must fit
  std::chrono::milliseconds headTimeout{0}; // a first head not complete by then is cut
  unsigned maxConnections = 0;              // connections still sending their first head
};

// Accepts connections on its own thread and looks at each one's first request head before
// the HTTP library reads it. MHD 0.9.75 answers some heads itself before any callback sees
// them, and not always well: a malformed Content-Length or a missing Host gets its reply head
// twice, a Cookie header it cannot copy into the pool gets a doubled 431, and one with more
// cookies than the pool has records for closes the connection unanswered. The gate answers
// such heads once and closes; later heads on a kept connection still meet MHD's answers.
class AcceptGate {
public:
  // Takes over a connection whose first head passed (still unread), with its peer's address.
  using Admit = std::function<void(os::Socket fd, const sockaddr_storage &peer, socklen_t len)>;

  // Starts accepting on `listenFd`, a listening socket the gate takes over.
  AcceptGate(os::Socket listenFd, GateLimits limits, Admit admit);
  ~AcceptGate(); // stop()
  AcceptGate(const AcceptGate &) = delete;
  AcceptGate &operator=(const AcceptGate &) = delete;

  // Ends the gate's thread and closes the listener and every connection whose first head was
  // still arriving. Later calls do nothing.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A refusal written straight to the socket: a head that fills MHD's pool may leave it no room
// to build a reply, yet the client still gets one. MHD has written nothing for this request
// (it answers a connection's requests one after the other), and it closes the connection
// right after.
void writeRefusal(os::Socket fd, const Reply &res);

} // namespace server
