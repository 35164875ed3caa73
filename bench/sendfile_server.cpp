// A minimal static file server for benchmarks, so that the server is never what a
// transfer waits for: one thread per connection, the body sent by the kernel (sendfile),
// "Range: bytes=a-" and "bytes=a-b" honoured, every reply closes its connection.
//   bench_sendfile_server ROOT   prints "port N" once listening on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Loops because send may take only part of the text. A failure ends it silently, so the caller is
// not told that the client has gone.
void sendAll(int fd, const std::string &s) {
  std::size_t at = 0;
  while (at < s.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would end
    // the whole server.
    const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

// Owns conn and closes it on every path, since the detached thread has nobody else to do so.
void serve(const std::string &root, int conn) {
  std::string req;
  char buf[4096];
  // The header may arrive in pieces, so reading goes on until its blank line or until 64 KiB are
  // held.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(conn);
      return;
    }
    req.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp1 = req.find(' ');
  const auto sp2 = req.find(' ', sp1 + 1);
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  // Any ".." in the path, even inside a file name, skips the open and ends in the 404 below.
  const int file = path.find("..") == std::string::npos
                       ? ::open((root + path).c_str(), O_RDONLY | O_CLOEXEC)
                       : -1;
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) {
    sendAll(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(conn);
    return;
  }
  off_t first = 0;
  // last is inclusive: an empty file gives -1, hence a Content-Length of 0 and no pass through the
  // send loop.
  off_t last = st.st_size - 1;
  bool partial = false;
  if (auto r = req.find("\r\nRange: bytes="); r != std::string::npos) {
    const char *p = req.c_str() + r + 15;
    char *end = nullptr;
    first = std::strtoll(p, &end, 10);
    // "a-" has no digit after the dash and keeps the file's end. For 1000 bytes, "200-299" gives
    // first 200, last 299 and length 100.
    if (*end == '-' && end[1] >= '0' && end[1] <= '9') {
      last = std::min<off_t>(last, std::strtoll(end + 1, nullptr, 10));
    }
    partial = true;
  }
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (partial) {
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(st.st_size) + "\r\n";
  }
  head += "Content-Type: application/octet-stream\r\nContent-Length: " +
          std::to_string(last - first + 1) + "\r\nConnection: close\r\n\r\n";
  sendAll(conn, head);
  off_t at = first;
  while (at <= last) {
    // sendfile advances at itself, so a short send resumes where it stopped.
    const ssize_t n = ::sendfile(conn, file, &at, static_cast<std::size_t>(last - at + 1));
    if (n <= 0) {
      break;
    }
  }
  ::close(file);
  ::shutdown(conn, SHUT_WR);
  ::close(conn);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sendfile_server ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so the kernel picks a free one and getsockname writes it into addr.
  if (::bind(ls, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(ls, 512) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  // The accept loop never returns, so a piped stdout would hold the port line back without this
  // flush.
  std::fflush(stdout);
  while (true) {
    const int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      std::thread(serve, root, conn).detach();
    }
  }
}
