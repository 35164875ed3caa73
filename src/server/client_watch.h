#pragma once

#include <memory>
#include <stop_token>

namespace httplib {
struct Request;
}

namespace server {

// Fires a stop token when the client of a request hangs up, so long work on its behalf
// (resolving, probing) stops instead of running for nobody. Watches the request's own
// connection from a small thread until destroyed.
class ClientWatch {
public:
  explicit ClientWatch(const httplib::Request &req);
  ~ClientWatch();
  ClientWatch(const ClientWatch &) = delete;
  ClientWatch &operator=(const ClientWatch &) = delete;
  [[nodiscard]] std::stop_token token() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The transport names the connection socket of each request it hands to a handler, and
// withdraws it before the socket closes; a request without one is not watched.
void attachConnection(const httplib::Request &req, int fd);
void detachConnection(const httplib::Request &req);

} // namespace server
