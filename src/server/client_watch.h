#pragma once

#include <memory>

#include "os/socket_types.h"
#include "os/stop.h"

namespace server {

// Fires a stop token when the client of a connection hangs up, so long work on its behalf
// (resolving, probing, a waiting order) stops instead of running for nobody. Watches the
// connection from a small thread until destroyed. The transport makes one per request that
// asks (Request::clientGone) and ends it when the handler returns.
class ClientWatch {
public:
  // Takes over `fd`, a socket of its own for the connection (a duplicate), so the watch
  // never polls a number that the transport has closed and reused meanwhile; kNoSocket
  // watches nothing and never fires.
  explicit ClientWatch(os::Socket fd);
  ~ClientWatch();
  ClientWatch(const ClientWatch &) = delete;
  ClientWatch &operator=(const ClientWatch &) = delete;
  [[nodiscard]] os::StopToken token() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace server
