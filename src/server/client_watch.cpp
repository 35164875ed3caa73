#include "server/client_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdlib>
#include <thread>

#include "net/public_address.h"
#include "util/thread_name.h"

namespace server {
namespace {

// The socket of this process whose peer is addr:port and whose local port is `localPort`:
// httplib does not hand out the connection, so it is found among the open descriptors.
int findConnection(const std::string &addr, int port, int localPort) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int found = -1;
  while (dirent *e = readdir(dir)) {
    char *end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
        getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &llen) != 0) {
      continue;
    }
    auto portOf = [](const sockaddr_storage &s) {
      return s.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(s).sin_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in6 &>(s).sin6_port);
    };
    if (portOf(peer) != port || portOf(local) != localPort) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void *raw =
        peer.ss_family == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in &>(peer).sin_addr)
            : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 &>(peer).sin6_addr);
    if (inet_ntop(peer.ss_family, raw, text, sizeof text) != nullptr && addr == text) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

} // namespace

struct ClientWatch::State {
  std::stop_source gone;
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
  }
};

ClientWatch::ClientWatch(const httplib::Request &req) : state_(std::make_unique<State>()) {
  const int fd = findConnection(req.remote_addr, req.remote_port, req.local_port);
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
