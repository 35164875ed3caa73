/*
 * Checks the socket helpers over real loopback connections. Pair supplies both ends of one; the
 * tests then watch an end with SocketWait or HangUpWatch while the other sends or closes. Waits
 * expected to report something have a generous limit, and those expected to stay quiet a short
 * one, so a break shows up as a failure and not as a hang. Reading is mostly by peeking, because
 * the watchers must leave the bytes for whoever owns the connection.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "os/net.h"

namespace {

using namespace std::chrono_literals;
using Watch = os::SocketWait::Watch;

// Both ends of a loopback TCP connection; closes whatever is still open.
struct Pair {
  os::Socket client = os::kNoSocket;
  os::Socket server = os::kNoSocket;
  // Any failure leaves server at kNoSocket, so each test asserts that first. A constructor cannot
  // use ASSERT macros, which return a value-less result.
  Pair() {
    const os::Socket listener = os::listenLoopback(0, 4);
    if (listener == os::kNoSocket) {
      return;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Port 0 let the system choose a free port, so the real one has to be asked for.
    at.sin_port = htons(static_cast<std::uint16_t>(os::localPort(listener)));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client = os::openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The connection completes in the listener's queue before anyone accepts it, so a blocking
    // connect on this same thread does not deadlock. The client turns non-blocking only
    // afterwards.
    if (client != os::kNoSocket &&
        ::connect(client, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0) {
      os::setNonBlocking(client);
      os::SocketWait wait;
      wait.add(listener, Watch::Readable);
      std::array<os::Socket, 4> ready{};
      sockaddr_storage peer{};
      socklen_t len = 0;
      if (wait.wait(ready, 2000) == 1) {
        server = os::acceptConnection(listener, peer, len);
      }
    }
    os::closeSocket(listener);
  }
  ~Pair() {
    for (const os::Socket s : {client, server}) {
      if (s != os::kNoSocket) {
        os::closeSocket(s);
      }
    }
  }
  void closeClient() {
    os::closeSocket(client);
    // Without this the destructor would close the same handle again, by then perhaps another
    // socket's.
    client = os::kNoSocket;
  }
  void send(std::string_view bytes) const {
    // ASSERT macros need a function returning void, and a failure here leaves only send, not the
    // calling test.
    ASSERT_EQ(os::sendNow(client, bytes.data(), bytes.size()),
              static_cast<std::ptrdiff_t>(bytes.size()));
  }
};

std::string peekAll(os::Socket s) {
  char buf[256];
  // Peeking leaves the bytes in place, so a later call sees them again along with newer ones. End
  // of stream and errors both give an empty string.
  const std::ptrdiff_t got = os::peek(s, buf, sizeof buf);
  return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

TEST(SocketWait, StopEndsAWaitWithoutTimeOutAndEveryLaterOne) {
  os::SocketWait wait;
  ASSERT_TRUE(wait.ok());
  // The wait without a time limit needs its own thread; the 50 ms below show that it really
  // blocks.
  auto waiting = std::async(std::launch::async, [&] {
    std::array<os::Socket, 4> ready{};
    return wait.wait(ready, -1);
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  wait.stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), -1);
  std::array<os::Socket, 4> ready{};
  // The stop is lasting: a wait begun afterwards returns -1 at once, not 0 as for a time-out.
  EXPECT_EQ(wait.wait(ready, 1000), -1);
}

TEST(SocketWait, ArrivalsAreReportedOnceEachWhileTheBytesStayUnread) {
  Pair p;
  ASSERT_NE(p.server, os::kNoSocket);
  os::SocketWait wait;
  // Arrivals reports new bytes, not the mere presence of unread ones; with Readable the second
  // wait below would return at once.
  wait.add(p.server, Watch::Arrivals);
  std::array<os::Socket, 4> ready{};
  p.send("GET / HT");
  ASSERT_EQ(wait.wait(ready, 2000), 1);
  EXPECT_EQ(ready[0], p.server);
  EXPECT_EQ(peekAll(p.server), "GET / HT");
  // The bytes stay where they are and were reported: nothing new until more come.
  EXPECT_EQ(wait.wait(ready, 200), 0);
  p.send("TP/1.1\r\n");
  ASSERT_EQ(wait.wait(ready, 2000), 1);
  EXPECT_EQ(peekAll(p.server), "GET / HTTP/1.1\r\n");
  wait.remove(p.server);
  p.send("Host: a\r\n");
  EXPECT_EQ(wait.wait(ready, 200), 0);
}

TEST(SocketWait, APeerThatClosesIsReported) {
  Pair p;
  ASSERT_NE(p.server, os::kNoSocket);
  os::SocketWait wait;
  wait.add(p.server, Watch::Arrivals);
  std::array<os::Socket, 4> ready{};
  EXPECT_EQ(wait.wait(ready, 100), 0);
  p.closeClient();
  ASSERT_EQ(wait.wait(ready, 2000), 1);
  char byte = 0;
  // A peek of 0 bytes is the end of the stream, which the watcher reports just as it does data.
  EXPECT_EQ(os::peek(p.server, &byte, 1), 0);
}

TEST(SocketWait, AListenerIsReportedUntilItsConnectionIsTaken) {
  const os::Socket listener = os::listenLoopback(0, 4);
  ASSERT_NE(listener, os::kNoSocket);
  os::SocketWait wait;
  wait.add(listener, Watch::Readable);
  std::array<os::Socket, 4> ready{};
  EXPECT_EQ(wait.wait(ready, 100), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(os::localPort(listener)));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const os::Socket client = os::openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
  // Readable repeats its report for as long as a connection is queued, so the second round
  // succeeds without a new client.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(wait.wait(ready, 2000), 1) << i;
    EXPECT_EQ(ready[0], listener);
  }
  sockaddr_storage peer{};
  socklen_t len = 0;
  const os::Socket taken = os::acceptConnection(listener, peer, len);
  ASSERT_NE(taken, os::kNoSocket);
  EXPECT_EQ(wait.wait(ready, 100), 0);
  // Nothing else waits: the non-blocking listener says so instead of blocking.
  EXPECT_EQ(os::acceptConnection(listener, peer, len), os::kNoSocket);
  // errno must be read before any other call can change it.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  for (const os::Socket s : {taken, client, listener}) {
    os::closeSocket(s);
  }
}

// A watch on its own thread, stopped on the way out whatever the test found.
struct Watching {
  // The order matters: members are destroyed in reverse, and the future from std::async blocks
  // until its task ends. So the destructor stops the watch, the thread finishes, and only then
  // does the watch go away.
  os::HangUpWatch watch;
  std::future<bool> ended;
  explicit Watching(os::Socket s) {
    ended = std::async(std::launch::async, [this, s] { return watch.wait(s); });
  }
  ~Watching() { watch.stop(); }
};

TEST(HangUpWatch, EndsWhenThePeerHangsUp) {
  Pair p;
  ASSERT_NE(p.server, os::kNoSocket);
  // Declared after the Pair and so destroyed first, which ends the watch before the socket is
  // closed.
  Watching w(p.server);
  EXPECT_EQ(w.ended.wait_for(100ms), std::future_status::timeout);
  p.closeClient();
  ASSERT_EQ(w.ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(w.ended.get());
}

TEST(HangUpWatch, BytesFromThePeerNeitherEndItNorAreTaken) {
  Pair p;
  ASSERT_NE(p.server, os::kNoSocket);
  Watching w(p.server);
  p.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(w.ended.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(peekAll(p.server), "GET / HTTP/1.1\r\n\r\n"); // left for the transport
  w.watch.stop();
  ASSERT_EQ(w.ended.wait_for(5s), std::future_status::ready);
  // wait gives true for a hang-up and false for a stop.
  EXPECT_FALSE(w.ended.get());
}

TEST(HangUpWatch, AStopBeforeTheWaitEndsItAtOnce) {
  Pair p;
  ASSERT_NE(p.server, os::kNoSocket);
  os::HangUpWatch watch;
  watch.stop();
  // The stop is remembered, so no moment between creating the watch and waiting on it can lose
  // one.
  EXPECT_FALSE(watch.wait(p.server));
}

TEST(DuplicateSocket, KeepsTheConnectionOpenUntilBothAreClosed) {
  Pair p;
  ASSERT_NE(p.server, os::kNoSocket);
  const os::Socket dup = os::duplicateSocket(p.server);
  ASSERT_NE(dup, os::kNoSocket);
  os::closeSocket(p.server);
  // The test closed this handle itself; clearing it keeps the Pair from closing it twice.
  p.server = os::kNoSocket;
  os::SocketWait wait;
  wait.add(p.client, Watch::Arrivals);
  std::array<os::Socket, 4> ready{};
  EXPECT_EQ(wait.wait(ready, 200), 0); // no end of stream yet
  ASSERT_EQ(os::sendNow(dup, "ok", 2), 2);
  ASSERT_EQ(wait.wait(ready, 2000), 1);
  char buf[8];
  EXPECT_EQ(os::receiveNow(p.client, buf, sizeof buf), 2);
  os::closeSocket(dup);
  // Closing the last handle to the server's end is what finally sends the end of stream, seen as a
  // read of 0 bytes.
  ASSERT_EQ(wait.wait(ready, 2000), 1);
  EXPECT_EQ(os::receiveNow(p.client, buf, sizeof buf), 0);
}

} // namespace
