#include "server/accept_gate.h"

#include <microhttpd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "os/net.h"
#include "os/thread_name.h"
#include "util/text.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

struct HeadVerdict {
  bool complete = false;
  int status = 0; // 0: MHD may read it
  const char *message = "";
};

// Pool bytes MHD takes per header or cookie record, and room kept for the reply, as measured
// against 0.9.75: a head passes when its read buffer (half the pool, growing by half of the
// bytes outside the cookies), the cookie copy and the records fit.
constexpr std::size_t kRecordBytes = 32;
constexpr std::size_t kReplyRoom = 2 * 1024;

HeadVerdict screenHead(std::string_view in, std::size_t headBytes, std::size_t pool) {
  HeadVerdict v;
  std::size_t end = std::string_view::npos;
  for (auto at = in.find('\n'); at != std::string_view::npos; at = in.find('\n', at + 1)) {
    const std::size_t next = at + 1;
    if (next < in.size() && in[next] == '\n') {
      end = next + 1;
    } else if (next + 1 < in.size() && in[next] == '\r' && in[next + 1] == '\n') {
      end = next + 2;
    }
    if (end != std::string_view::npos || at >= headBytes) {
      break;
    }
  }
  if (end == std::string_view::npos || end > headBytes) {
    if (in.size() > headBytes) {
      v = {true, 431, "请求头过大"};
    }
    return v;
  }
  v.complete = true;
  std::string_view rest = in.substr(0, end);
  bool first = true;
  bool http11 = false;
  bool host = false;
  std::size_t lines = 0;
  std::size_t cookieBytes = 0;
  std::size_t cookies = 0;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      continue;
    }
    if (first) {
      first = false;
      if (line.find(' ') == std::string_view::npos) {
        return {true, 400, "请求行无效"}; // MHD would close without a word
      }
      http11 = line.ends_with(" HTTP/1.1");
      continue;
    }
    ++lines;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue; // MHD refuses it, once
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = util::trimSpace(line.substr(colon + 1));
    if (util::equalFoldASCII(name, "Content-Length") && !util::isAllDigits(value)) {
      return {true, 400, "请求体长度无效"};
    }
    host = host || util::equalFoldASCII(name, "Host");
    if (util::equalFoldASCII(name, "Cookie")) {
      cookieBytes += value.size();
      cookies += 1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ';'));
    }
  }
  if (http11 && !host) {
    return {true, 400, "缺少 Host 请求头"};
  }
  const std::size_t need = pool / 2 + (end - cookieBytes) / 2 + cookieBytes +
                           (lines + cookies) * kRecordBytes + kReplyRoom;
  if (cookies > 0 && need > pool) {
    return {true, 431, "请求头过大"};
  }
  return v;
}

} // namespace

struct AcceptGate::Impl {
  // A connection whose first head is still arriving.
  struct Arriving {
    sockaddr_storage addr{};
    socklen_t len = 0;
    Clock::time_point deadline;
  };

  os::Socket listenFd = os::kNoSocket;
  GateLimits limits;
  Admit admit;
  std::unique_ptr<os::SocketWait> wait; // its stop() ends the gate's thread
  std::thread thread;
  std::unordered_map<os::Socket, Arriving> arriving; // not yet handed to MHD
  // Out of descriptors: the listener is left alone until then, rather than polled in a loop.
  std::optional<Clock::time_point> acceptPausedUntil;

  void loop() {
    os::nameThisThread("http-accept");
    std::array<os::Socket, 64> ready{};
    while (true) {
      std::optional<Clock::time_point> next = acceptPausedUntil;
      for (const auto &[fd, a] : arriving) {
        next = next ? std::min(*next, a.deadline) : a.deadline;
      }
      int timeout = -1;
      if (next) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        timeout = static_cast<int>(std::max<long long>(left.count(), 0));
      }
      const int n = wait->wait(ready, timeout);
      if (n < 0) {
        return;
      }
      for (const os::Socket fd : std::span(ready).first(static_cast<std::size_t>(n))) {
        if (fd == listenFd) {
          acceptAll();
        } else {
          lookAtHead(fd);
        }
      }
      const auto later = Clock::now();
      if (acceptPausedUntil && *acceptPausedUntil <= later) {
        acceptPausedUntil.reset();
        wait->add(listenFd, os::SocketWait::Watch::Readable);
      }
      std::erase_if(arriving, [&](const auto &entry) {
        if (entry.second.deadline > later) {
          return false;
        }
        drop(entry.first);
        return true;
      });
    }
  }

  void drop(os::Socket fd) const {
    wait->remove(fd);
    os::closeSocket(fd);
  }

  void acceptAll() {
    while (true) {
      Arriving a;
      const os::Socket fd = os::acceptConnection(listenFd, a.addr, a.len);
      if (fd == os::kNoSocket) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          wait->remove(listenFd);
          acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      if (arriving.size() >= limits.maxConnections) {
        os::closeSocket(fd);
        continue;
      }
      os::setNoDelay(fd);
      a.deadline = Clock::now() + limits.headTimeout;
      arriving.emplace(fd, a);
      // A head that is still incomplete wakes the gate only as more of it arrives.
      wait->add(fd, os::SocketWait::Watch::Arrivals);
      lookAtHead(fd);
    }
  }

  void lookAtHead(os::Socket fd) {
    const auto it = arriving.find(fd);
    if (it == arriving.end()) {
      return;
    }
    // One byte past the limit tells an oversize head; only the bytes received are touched.
    const std::size_t room = limits.headBytes + 1;
    const auto buf = std::make_unique_for_overwrite<char[]>(room);
    const std::ptrdiff_t got = os::peek(fd, buf.get(), room);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (got <= 0) {
      drop(fd);
      arriving.erase(it);
      return;
    }
    const std::string_view head(buf.get(), static_cast<std::size_t>(got));
    const HeadVerdict v = screenHead(head, limits.headBytes, limits.poolBytes);
    if (!v.complete) {
      return;
    }
    const Arriving a = it->second;
    arriving.erase(it);
    wait->remove(fd);
    if (v.status == 0) {
      admit(fd, a.addr, a.len);
      return;
    }
    // The peeked head is taken off the socket so that closing it leaves less unread.
    (void)os::receiveNow(fd, buf.get(), head.size());
    Reply res;
    writeError(res, v.status, v.message);
    writeRefusal(fd, res);
    os::shutdownSend(fd);
    os::closeSocket(fd);
  }
};

AcceptGate::AcceptGate(os::Socket listenFd, GateLimits limits, Admit admit)
    : impl_(std::make_unique<Impl>()) {
  impl_->listenFd = listenFd;
  impl_->limits = limits;
  impl_->admit = std::move(admit);
  os::setNonBlocking(listenFd);
  impl_->wait = std::make_unique<os::SocketWait>();
  impl_->wait->add(listenFd, os::SocketWait::Watch::Readable);
  impl_->thread = std::thread([p = impl_.get()] { p->loop(); });
}

AcceptGate::~AcceptGate() {
  stop();
}

void AcceptGate::stop() {
  Impl &g = *impl_;
  if (!g.thread.joinable()) {
    return;
  }
  g.wait->stop();
  g.thread.join();
  for (const auto &[fd, a] : g.arriving) {
    os::closeSocket(fd);
  }
  g.arriving.clear();
  g.wait.reset();
  os::closeSocket(g.listenFd);
}

void writeRefusal(os::Socket fd, const Reply &res) {
  const char *reason = MHD_get_reason_phrase_for(static_cast<unsigned>(res.status));
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
  for (const auto &[k, v] : res.headers) {
    if (!util::equalFoldASCII(k, "Content-Length") && !util::equalFoldASCII(k, "Connection")) {
      out += k + ": " + v + "\r\n";
    }
  }
  out += "Connection: close\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
  out += res.body;
  // A few hundred bytes on a socket whose earlier replies were all handed over: they fit.
  (void)os::sendNow(fd, out.data(), out.size());
}

} // namespace server
