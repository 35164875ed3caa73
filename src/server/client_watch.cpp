#include "server/client_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "util/thread_name.h"

namespace server {

struct ClientWatch::State {
  std::stop_source gone;
  int conn = -1;
  int wake = -1; // eventfd that ends the watch at once
  std::jthread watcher;
  ~State() {
    if (watcher.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      watcher.join();
    }
    if (wake >= 0) {
      ::close(wake);
    }
    if (conn >= 0) {
      ::close(conn);
    }
  }
};

ClientWatch::ClientWatch(int fd) : state_(std::make_unique<State>()) {
  state_->conn = fd;
  if (fd < 0) {
    return; // the work is bounded by its own time-outs
  }
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) {
    return;
  }
  state_->watcher = std::jthread([fd, wake = state_->wake, gone = state_->gone]() mutable {
    util::nameThisThread("client-watch");
    while (true) {
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (p[1].revents != 0) {
        return; // the request is done
      }
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        gone.request_stop();
        return;
      }
    }
  });
}

ClientWatch::~ClientWatch() = default;

std::stop_token ClientWatch::token() const {
  return state_->gone.get_token();
}

} // namespace server
