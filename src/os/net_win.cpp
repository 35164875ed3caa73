#include "os/net.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace os {
namespace {

static_assert(std::is_same_v<Socket, SOCKET>);

using Clock = std::chrono::steady_clock;

void startWinsock() {
  // Once per process; libcurl and libmicrohttpd start their own references as well.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int errnoFromWsa(int error) {
  switch (error) {
  case WSAEWOULDBLOCK:
    return EWOULDBLOCK;
  case WSAEINPROGRESS:
  case WSAEALREADY:
    return EINPROGRESS;
  case WSAEINTR:
    return EINTR;
  case WSAEMFILE:
    return EMFILE;
  case WSAENOBUFS:
    return ENOBUFS;
  case WSA_NOT_ENOUGH_MEMORY:
    return ENOMEM;
  case WSAEADDRINUSE:
    return EADDRINUSE;
  case WSAEADDRNOTAVAIL:
    return EADDRNOTAVAIL;
  case WSAEACCES:
    return EACCES;
  case WSAECONNREFUSED:
    return ECONNREFUSED;
  case WSAECONNRESET:
    return ECONNRESET;
  case WSAECONNABORTED:
    return ECONNABORTED;
  case WSAENOTCONN:
    return ENOTCONN;
  case WSAESHUTDOWN:
    return EPIPE;
  case WSAETIMEDOUT:
    return ETIMEDOUT;
  case WSAENETDOWN:
    return ENETDOWN;
  case WSAENETUNREACH:
    return ENETUNREACH;
  case WSAEHOSTUNREACH:
    return EHOSTUNREACH;
  case WSAEAFNOSUPPORT:
    return EAFNOSUPPORT;
  case WSAENOTSOCK:
    return ENOTSOCK;
  case WSAEINVAL:
  case WSAEFAULT:
    return EINVAL;
  default:
    return EIO;
  }
}

// Sets errno from the last Winsock error; returns -1 for the POSIX-shaped results.
int failed() {
  errno = errnoFromWsa(WSAGetLastError());
  return -1;
}

Socket failedSocket() {
  failed();
  return kNoSocket;
}

int clampedSize(std::size_t n) {
  return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

void keepFromChildren(Socket s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// A connected pair of loopback sockets, for waking a thread blocked in WSAPoll (which takes
// nothing but sockets). Returns the reading end; `writer` gets the other.
Socket loopbackPair(Socket &writer) {
  writer = kNoSocket;
  const Socket listener = listenLoopback(0, 4);
  if (listener == kNoSocket) {
    return kNoSocket;
  }
  sockaddr_in at{};
  int len = sizeof at;
  Socket reader = kNoSocket;
  Socket out = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (out != kNoSocket && getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len) == 0 &&
      connect(out, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0) {
    sockaddr_in mine{};
    int mineLen = sizeof mine;
    getsockname(out, reinterpret_cast<sockaddr *>(&mine), &mineLen);
    // Another local program may connect to the listener first: only our own end is taken.
    for (int tries = 0; tries < 8 && reader == kNoSocket; ++tries) {
      sockaddr_storage peer{};
      socklen_t peerLen = 0;
      WSAPOLLFD p{listener, POLLRDNORM, 0};
      if (WSAPoll(&p, 1, 1000) != 1) {
        break;
      }
      const Socket in = acceptConnection(listener, peer, peerLen);
      if (in == kNoSocket) {
        continue;
      }
      const auto *from = reinterpret_cast<const sockaddr_in *>(&peer);
      if (peer.ss_family == AF_INET && from->sin_port == mine.sin_port &&
          from->sin_addr.s_addr == mine.sin_addr.s_addr) {
        reader = in;
      } else {
        closesocket(in);
      }
    }
  }
  closesocket(listener);
  if (reader == kNoSocket) {
    if (out != kNoSocket) {
      closesocket(out);
    }
    return kNoSocket;
  }
  setNoDelay(out);
  writer = out;
  return reader;
}

} // namespace

Socket openSocket(int family, int type, int protocol) {
  startWinsock();
  const Socket s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? failedSocket() : s;
}

Socket listenLoopback(int port, int backlog) {
  const Socket s = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) {
    return kNoSocket;
  }
  // SO_REUSEADDR on Windows would let another socket take over a port in use; exclusive
  // use refuses that, and a port that is merely in TIME_WAIT can still be bound.
  const BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes), sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(s, backlog) != 0 || setNonBlocking(s) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return failedSocket();
  }
  return s;
}

Socket acceptConnection(Socket listener, sockaddr_storage &peer, socklen_t &len) {
  len = sizeof peer;
  const Socket s = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
  if (s == INVALID_SOCKET) {
    return failedSocket();
  }
  keepFromChildren(s);
  setNonBlocking(s);
  return s;
}

int setNonBlocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : failed();
}

void setNoDelay(Socket s) {
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

// The service's sockets are all non-blocking, so plain calls return at once here.
std::ptrdiff_t peek(Socket s, char *buf, std::size_t n) {
  const int got = recv(s, buf, clampedSize(n), MSG_PEEK);
  return got == SOCKET_ERROR ? failed() : got;
}

std::ptrdiff_t receiveNow(Socket s, char *buf, std::size_t n) {
  const int got = recv(s, buf, clampedSize(n), 0);
  return got == SOCKET_ERROR ? failed() : got;
}

std::ptrdiff_t sendNow(Socket s, const char *data, std::size_t n) {
  const int sent = send(s, data, clampedSize(n), 0);
  return sent == SOCKET_ERROR ? failed() : sent;
}

void shutdownSend(Socket s) {
  shutdown(s, SD_SEND);
}

void shutdownBoth(Socket s) {
  shutdown(s, SD_BOTH);
}

Socket duplicateSocket(Socket s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) {
    return failedSocket();
  }
  const Socket dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return dup == INVALID_SOCKET ? failedSocket() : dup;
}

void closeSocket(Socket s) {
  closesocket(s);
}

// --- SocketWait: WSAPoll over the watched sockets and the reading end of a loopback pair,
// to which stop() writes a byte that is never read (stop is final).
//
// WSAPoll has no edge trigger: a socket with bytes waiting is reported on every call. An
// Arrivals socket is therefore reported only when its count of waiting bytes or its closed
// state has changed since it was last reported; otherwise it rests out of the poll set for a
// while that doubles up to kMaxRest, so a head that arrives in pieces costs a few looks
// rather than a busy loop.

namespace {
constexpr int kMaxRestMs = 64;
} // namespace

struct SocketWait::Impl {
  struct Entry {
    Socket socket;
    Watch watch;
    bool reported = false;
    u_long seen = 0;     // bytes waiting when last reported
    bool closed = false; // hang-up or error when last reported
    int restMs = 0;
    Clock::time_point restUntil{};
  };
  Socket wakeRead = kNoSocket;
  Socket wakeWrite = kNoSocket;
  std::vector<Entry> entries;
  std::unordered_map<Socket, std::size_t> index;
  std::vector<WSAPOLLFD> polled; // reused by every wait
  std::vector<std::size_t> owners;
};

SocketWait::SocketWait() : impl_(std::make_unique<Impl>()) {
  impl_->wakeRead = loopbackPair(impl_->wakeWrite);
}

SocketWait::~SocketWait() {
  for (const Socket s : {impl_->wakeRead, impl_->wakeWrite}) {
    if (s != kNoSocket) {
      closesocket(s);
    }
  }
}

bool SocketWait::ok() const {
  return impl_->wakeRead != kNoSocket;
}

void SocketWait::add(Socket s, Watch watch) {
  if (impl_->index.contains(s)) {
    return;
  }
  impl_->index.emplace(s, impl_->entries.size());
  impl_->entries.push_back({s, watch});
}

void SocketWait::remove(Socket s) {
  const auto it = impl_->index.find(s);
  if (it == impl_->index.end()) {
    return;
  }
  const std::size_t at = it->second;
  impl_->index.erase(it);
  if (at + 1 != impl_->entries.size()) {
    impl_->entries[at] = impl_->entries.back();
    impl_->index[impl_->entries[at].socket] = at;
  }
  impl_->entries.pop_back();
}

int SocketWait::wait(std::span<Socket> ready, int timeoutMs) {
  Impl &m = *impl_;
  if (m.wakeRead == kNoSocket) {
    return -1;
  }
  const std::optional<Clock::time_point> deadline =
      timeoutMs < 0 ? std::nullopt
                    : std::optional(Clock::now() + std::chrono::milliseconds(timeoutMs));
  while (true) {
    const auto now = Clock::now();
    m.polled.clear();
    m.owners.clear();
    m.polled.push_back({m.wakeRead, POLLRDNORM, 0});
    std::optional<Clock::time_point> until = deadline;
    for (std::size_t i = 0; i < m.entries.size(); ++i) {
      const Impl::Entry &e = m.entries[i];
      if (e.watch == Watch::Arrivals && e.restUntil > now) {
        until = until ? std::min(*until, e.restUntil) : e.restUntil;
        continue;
      }
      m.polled.push_back({e.socket, POLLRDNORM, 0});
      m.owners.push_back(i);
    }
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (WSAPoll(m.polled.data(), static_cast<ULONG>(m.polled.size()), timeout) == SOCKET_ERROR) {
      Sleep(1); // a failing poll (out of memory) must not turn into a busy loop
      return 0;
    }
    if (m.polled[0].revents != 0) {
      return -1;
    }
    const auto later = Clock::now();
    int count = 0;
    for (std::size_t k = 1; k < m.polled.size() && std::cmp_less(count, ready.size()); ++k) {
      const SHORT revents = m.polled[k].revents;
      if (revents == 0) {
        continue;
      }
      Impl::Entry &e = m.entries[m.owners[k - 1]];
      if (e.watch == Watch::Readable) {
        ready[static_cast<std::size_t>(count++)] = e.socket;
        continue;
      }
      u_long waiting = 0;
      ioctlsocket(e.socket, FIONREAD, &waiting);
      const bool closed = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (!e.reported || waiting != e.seen || closed != e.closed) {
        e.reported = true;
        e.seen = waiting;
        e.closed = closed;
        e.restMs = 0;
        ready[static_cast<std::size_t>(count++)] = e.socket;
      } else {
        e.restMs = std::clamp(e.restMs * 2, 1, kMaxRestMs);
        e.restUntil = later + std::chrono::milliseconds(e.restMs);
      }
    }
    if (count > 0 || (deadline && later >= *deadline)) {
      return count;
    }
  }
}

void SocketWait::stop() {
  const char one = 1;
  send(impl_->wakeWrite, &one, 1, 0);
}

// --- HangUpWatch: the socket's FD_CLOSE event beside an event object that stop() sets.
//
// Windows may hold back a hang-up (FD_CLOSE, and WSAPoll's POLLHUP) until the bytes before
// it have been read, and those belong to the transport. Once bytes wait unread, the
// connection's TCP state is therefore looked at now and then (SIO_TCP_INFO, Windows 10 1703
// and later); where it cannot be read, such a hang-up goes unnoticed.

namespace {

// SIO_TCP_INFO, TCP_INFO_v0 and TCPSTATE of mstcpip.h, which declares them only when
// targeting 1703 and later.
struct TcpInfo0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39); // SIO_TCP_INFO
constexpr int kTcpClosed = 0;
constexpr int kTcpCloseWait = 7; // CLOSING, LAST_ACK and TIME_WAIT follow: all after a FIN

constexpr DWORD kFirstLookMs = 20;
constexpr DWORD kLastLookMs = 500;

// 1 when the peer of `s` has closed or reset the connection, 0 when not, -1 when the state
// cannot be read.
int peerHungUp(Socket s) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
    return 1;
  }
  DWORD version = 0;
  TcpInfo0 info{};
  DWORD got = 0;
  if (WSAIoctl(s, kSioTcpInfo, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0) {
    const int error = WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENOTCONN ? 1 : -1;
  }
  return info.State == kTcpClosed || info.State >= kTcpCloseWait ? 1 : 0;
}

} // namespace

HangUpWatch::HangUpWatch() : wake_(0) {
  startWinsock();
  wake_ = reinterpret_cast<std::intptr_t>(WSACreateEvent());
}

HangUpWatch::~HangUpWatch() {
  if (wake_ != 0) {
    WSACloseEvent(reinterpret_cast<WSAEVENT>(wake_));
  }
}

bool HangUpWatch::ok() const {
  return wake_ != 0;
}

bool HangUpWatch::wait(Socket s) {
  if (wake_ == 0) {
    return false;
  }
  const WSAEVENT network = WSACreateEvent();
  if (network == WSA_INVALID_EVENT) {
    return false;
  }
  bool gone = false;
  // Events that came before the registration are recorded at once. FD_READ comes once: it
  // is signalled again only after a read, and nothing is read here. The registration
  // belongs to the connection, not to this socket alone, so it is taken back before return.
  if (WSAEventSelect(s, network, FD_READ | FD_CLOSE) == 0) {
    const WSAEVENT events[2] = {reinterpret_cast<WSAEVENT>(wake_), network};
    DWORD lookMs = 0; // 0: no bytes wait, or the state cannot be read
    while (true) {
      const DWORD woke =
          WSAWaitForMultipleEvents(2, events, FALSE, lookMs > 0 ? lookMs : WSA_INFINITE, FALSE);
      if (woke == WSA_WAIT_EVENT_0 + 1) {
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(s, network, &happened) != 0) {
          break;
        }
        if ((happened.lNetworkEvents & FD_CLOSE) != 0) {
          gone = true;
          break;
        }
        if ((happened.lNetworkEvents & FD_READ) != 0 && lookMs == 0) {
          lookMs = kFirstLookMs;
        }
      } else if (woke != WSA_WAIT_TIMEOUT) {
        break; // stopped, or the wait failed
      }
      if (lookMs > 0) {
        const int hungUp = peerHungUp(s);
        if (hungUp != 0) {
          gone = hungUp > 0;
          if (gone) {
            break;
          }
          lookMs = 0; // nothing to learn from looking again
        } else {
          lookMs = std::min(lookMs * 2, kLastLookMs);
        }
      }
    }
    WSAEventSelect(s, nullptr, 0);
  }
  WSACloseEvent(network);
  return gone;
}

void HangUpWatch::stop() {
  WSASetEvent(reinterpret_cast<WSAEVENT>(wake_));
}

} // namespace os
