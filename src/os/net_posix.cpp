/*
 * Implements the socket primitives with Linux system calls that leave their error in errno. New
 * descriptors are close-on-exec, so programs started later do not inherit them. SocketWait reports
 * many sockets through epoll, and HangUpWatch polls a single connection. Each has an eventfd that
 * stop() writes and nobody reads: it stays readable, which ends the current wait and later ones.
 */
#include "os/net.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace os {

Socket openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

Socket listenLoopback(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return kNoSocket;
  }
  // SO_REUSEADDR only: SO_REUSEPORT would let a second instance share the port silently.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; localPort() then tells which.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    // close() may change errno, and the caller needs the reason bind() or listen() failed.
    const int err = errno;
    ::close(fd);
    errno = err;
    return kNoSocket;
  }
  return fd;
}

Socket acceptConnection(Socket listener, sockaddr_storage &peer, socklen_t &len) {
  // accept4() reads this as the room in `peer` and overwrites it with the address's real length.
  len = sizeof peer;
  return ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int setNonBlocking(Socket s) {
  // The flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(s, F_GETFL);
  return flags < 0 ? -1 : ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

void setNoDelay(Socket s) {
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::ptrdiff_t peek(Socket s, char *buf, std::size_t n) {
  return ::recv(s, buf, n, MSG_PEEK | MSG_DONTWAIT);
}

std::ptrdiff_t receiveNow(Socket s, char *buf, std::size_t n) {
  return ::recv(s, buf, n, MSG_DONTWAIT);
}

std::ptrdiff_t sendNow(Socket s, const char *data, std::size_t n) {
  return ::send(s, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void shutdownSend(Socket s) {
  ::shutdown(s, SHUT_WR);
}

void shutdownBoth(Socket s) {
  ::shutdown(s, SHUT_RDWR);
}

Socket duplicateSocket(Socket s) {
  return ::fcntl(s, F_DUPFD_CLOEXEC, 0);
}

void closeSocket(Socket s) {
  ::close(s);
}

// --- SocketWait: epoll, with an eventfd that is never read once written (stop is final).

struct SocketWait::Impl {
  int epoll = -1;
  int wake = -1;
};

SocketWait::SocketWait() : impl_(std::make_unique<Impl>()) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // If either descriptor is missing nothing is registered, and ok() tells the caller.
  if (impl_->epoll >= 0 && impl_->wake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = impl_->wake;
    ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &ev);
  }
}

SocketWait::~SocketWait() {
  for (const int fd : {impl_->wake, impl_->epoll}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool SocketWait::ok() const {
  return impl_->epoll >= 0 && impl_->wake >= 0;
}

void SocketWait::add(Socket s, Watch watch) {
  epoll_event ev{};
  // Edge-triggered arrivals: bytes left in place wake the waiter only as more come.
  ev.events = watch == Watch::Readable ? EPOLLIN : EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = s;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, s, &ev);
}

void SocketWait::remove(Socket s) {
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, s, nullptr);
}

int SocketWait::wait(std::span<Socket> ready, int timeoutMs) {
  constexpr std::size_t kBatch = 64;
  epoll_event events[kBatch];
  // At most 64 sockets per call, whatever the size of `ready`; others that are due come with the
  // next wait.
  const int max = static_cast<int>(std::min(ready.size(), kBatch));
  const int n = ::epoll_wait(impl_->epoll, events, max, timeoutMs);
  for (int i = 0; i < n; ++i) {
    // Stopping outranks sockets: entries already written to `ready` do not count.
    if (events[i].data.fd == impl_->wake) {
      return -1;
    }
    ready[static_cast<std::size_t>(i)] = events[i].data.fd;
  }
  // A failed or interrupted epoll_wait() becomes 0, which leaves -1 to mean stopped.
  return std::max(n, 0);
}

void SocketWait::stop() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

// --- HangUpWatch: poll for the peer's end of stream beside an eventfd.

HangUpWatch::HangUpWatch() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

HangUpWatch::~HangUpWatch() {
  if (wake_ >= 0) {
    ::close(static_cast<int>(wake_));
  }
}

bool HangUpWatch::ok() const {
  return wake_ >= 0;
}

bool HangUpWatch::wait(Socket s) {
  if (wake_ < 0) {
    return false;
  }
  while (true) {
    // POLLIN is not asked for on the connection, as unread bytes would otherwise end each poll at
    // once. POLLHUP, POLLERR and POLLNVAL are reported unasked.
    pollfd p[2] = {{s, POLLRDHUP, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // Checked first, so a stop wins when the peer hangs up at the same moment.
    if (p[1].revents != 0) {
      return false;
    }
    if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return true;
    }
  }
}

void HangUpWatch::stop() {
  const std::uint64_t one = 1;
  (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

} // namespace os
