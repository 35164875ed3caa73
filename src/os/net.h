#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "os/socket_types.h"

// Socket primitives of the local service and the HTTP client. Failures return kNoSocket or
// -1 with errno set; Winsock's codes are mapped to errno values (EWOULDBLOCK when nothing is
// waiting, EMFILE or ENOBUFS when descriptors or buffers run out, EADDRINUSE, ...). Winsock
// is started by the first call that needs it.
namespace os {

// A socket for an outgoing connection, not inherited by programs the process starts.
Socket openSocket(int family, int type, int protocol);

// A listening TCP socket on 127.0.0.1:port (0: any free port), non-blocking and not
// inherited. A port that another socket holds is refused (EADDRINUSE), never shared.
Socket listenLoopback(int port, int backlog);

// The local port of a bound socket; 0 when it cannot be read.
int localPort(Socket s);

// One waiting connection, non-blocking and not inherited, with its peer's address;
// kNoSocket with EWOULDBLOCK (or EAGAIN) when none is waiting.
Socket acceptConnection(Socket listener, sockaddr_storage &peer, socklen_t &len);

int setNonBlocking(Socket s);
void setNoDelay(Socket s);

// The bytes waiting on `s`, left there for the next reader; 0 once the peer has closed.
std::ptrdiff_t peek(Socket s, char *buf, std::size_t n);
// Reads or writes what can be done at once, never blocking; a write to a closed peer fails
// with an error rather than a signal.
std::ptrdiff_t receiveNow(Socket s, char *buf, std::size_t n);
std::ptrdiff_t sendNow(Socket s, const char *data, std::size_t n);

// Ends the sending side (the peer reads the end of the stream), or both sides: a thread
// blocked on the socket, or a poller watching it, sees the end of the stream.
void shutdownSend(Socket s);
void shutdownBoth(Socket s);

// Another socket for the same connection: the connection stays open until both are closed,
// and the duplicate's number is not reused while the original's owner closes and reopens.
Socket duplicateSocket(Socket s);

void closeSocket(Socket s);

// Waits on many sockets for one thread (epoll on Linux, WSAPoll on Windows); stop() from any
// other thread ends the current wait and every later one.
class SocketWait {
public:
  enum class Watch {
    // Reported while the socket is readable (a listener with connections waiting).
    Readable,
    // Reported when bytes arrive or the peer closes, not again for bytes already reported:
    // for a reader that peeks and leaves them there until enough have come.
    Arrivals,
  };

  SocketWait();
  ~SocketWait();
  SocketWait(const SocketWait &) = delete;
  SocketWait &operator=(const SocketWait &) = delete;

  // False when the platform refused what the wait needs (then nothing is ever reported).
  [[nodiscard]] bool ok() const;

  void add(Socket s, Watch watch);
  void remove(Socket s); // before the socket is closed or handed on

  // Fills `ready` with sockets to look at (at most its size) and returns how many; 0 after
  // `timeoutMs` (negative: no time-out) or an interrupted wait; -1 once stop() was called.
  int wait(std::span<Socket> ready, int timeoutMs);
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits for the peer of one connection to hang up (close or reset it), for one thread; stop()
// from any other thread ends the wait, now or before it starts. Bytes the peer sends meanwhile
// do not end it and are left unread. Windows may report a hang-up only once the bytes before
// it are read: behind unread bytes it is seen only where the connection's TCP state can be
// read (Windows 10 1703 and later; not under Wine).
class HangUpWatch {
public:
  HangUpWatch();
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch &) = delete;
  HangUpWatch &operator=(const HangUpWatch &) = delete;

  [[nodiscard]] bool ok() const; // false: wait() would return false at once

  // True when the peer of `s` hung up; false once stop() was called, or when waiting failed.
  bool wait(Socket s);
  void stop();

private:
  std::intptr_t wake_; // an eventfd on Linux, an event object on Windows
};

} // namespace os
