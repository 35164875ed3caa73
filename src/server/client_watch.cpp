/*
 * Runs a thread that waits for a socket to hang up and then requests a stop on the source whose
 * token the caller holds.
 */
#include "server/client_watch.h"

#include <optional>
#include <thread>

#include "os/net.h"
#include "os/stop.h"
#include "os/thread_name.h"

namespace server {

struct ClientWatch::State {
  os::StopSource gone;
  os::Socket conn = os::kNoSocket;
  std::optional<os::HangUpWatch> hangUp; // its stop() ends the watch at once
  os::Thread watcher;
  ~State() {
    // The order matters: stop() wakes the wait, join() ends its use of hangUp and the descriptor,
    // and only then is the socket closed.
    if (watcher.joinable()) {
      hangUp->stop();
      watcher.join();
    }
    if (conn != os::kNoSocket) {
      os::closeSocket(conn);
    }
  }
};

ClientWatch::ClientWatch(os::Socket fd) : state_(std::make_unique<State>()) {
  state_->conn = fd;
  if (fd == os::kNoSocket) {
    return; // the work is bounded by its own time-outs
  }
  // Without a working watch no thread starts; the token stays silent and State still closes the
  // socket.
  if (!state_->hangUp.emplace().ok()) {
    return;
  }
  state_->watcher = os::Thread([fd, hangUp = &*state_->hangUp, gone = state_->gone]() mutable {
    os::nameThisThread("client-watch");
    if (hangUp->wait(fd)) {
      gone.request_stop();
    }
  });
}

// Defined here because State is incomplete in the header.
ClientWatch::~ClientWatch() = default;

os::StopToken ClientWatch::token() const {
  return state_->gone.get_token();
}

} // namespace server
