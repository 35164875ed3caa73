#include "server/client_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/public_address.h"
#include "util/thread_name.h"

namespace server {
namespace {

std::mutex registryMu;
std::unordered_map<const httplib::Request *, int> &registry() {
  static std::unordered_map<const httplib::Request *, int> r;
  return r;
}

// A descriptor of its own for the request's connection, so the watch never polls a number
// that the transport has closed and reused meanwhile; -1 when unknown.
int duplicateConnection(const httplib::Request &req) {
  std::lock_guard lock(registryMu);
  auto it = registry().find(&req);
  return it == registry().end() ? -1 : ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

} // namespace

void attachConnection(const httplib::Request &req, int fd) {
  if (fd < 0) {
    return;
  }
  std::lock_guard lock(registryMu);
  registry()[&req] = fd;
}

void detachConnection(const httplib::Request &req) {
  std::lock_guard lock(registryMu);
  registry().erase(&req);
}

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

ClientWatch::ClientWatch(const httplib::Request &req) : state_(std::make_unique<State>()) {
  const int fd = duplicateConnection(req);
  state_->conn = fd;
  if (fd < 0) {
    return; // not found: the work is bounded by its own time-outs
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
