/*
 * Gives the test support its operating-system layer on POSIX systems, using Linux's prctl and
 * /proc for stack dumps and for counting descriptors and threads. A LoopbackClient opens its
 * socket and tries to connect in the constructor; its other methods then share that socket,
 * waiting in poll() so that a silent server costs a bounded time.
 */
#include "support/platform.h"

#include <dirent.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {

void dumpThreads() {
  // The debugger is a child of this process: allow it to attach to its parent.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // Read before fork(), because getpid() in the child would name the child, and gdb has to attach
  // to the parent.
  const std::string pid = std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The 30 second limit on gdb also bounds the waitpid() below.
    execlp("timeout", "timeout", "30", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex",
           "thread apply all bt", static_cast<char *>(nullptr));
    // Reached only if execlp fails; _exit skips the exit handlers and buffered output copied from
    // the parent. timeout also ends with 127 when it cannot find gdb, so one check covers both
    // cases.
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      std::fputs("(no stacks: gdb or timeout not found)\n", stderr);
    }
  }
}

FILE *openPipe(const char *command) {
  return popen(command, "r");
}

void closePipe(FILE *pipe) {
  pclose(pipe);
}

std::string slashed(std::string path) {
  return path;
}

std::string sha256Hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

const char *const kHomeVariable = "HOME";

void setEnv(const char *name, const std::string &value) {
  ::setenv(name, value.c_str(), 1);
}

void unsetEnv(const char *name) {
  ::unsetenv(name);
}

bool makeLink(const std::string &target, const std::string &link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool permissionsBind() {
  return ::geteuid() != 0;
}

// The count includes the descriptor that the directory listing itself holds open, so it suits
// comparing two readings.
long openHandles() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                         std::filesystem::directory_iterator{}));
}

// Linux keeps at most 15 characters of a thread's name, so a longer prefix matches nothing. A
// thread that ends during the walk fails to open or read and is skipped.
int threadsNamed(const std::string &prefix) {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) {
      ++n;
    }
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return n;
}

LoopbackClient::LoopbackClient(int port, bool wait)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(socket_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  const int one = 1;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackClient::~LoopbackClient() {
  ::close(socket_);
}

// A failed connection also makes the socket writable, so SO_ERROR decides whether it was set up.
bool LoopbackClient::established(std::chrono::milliseconds wait) {
  pollfd p{socket_, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  return poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
         getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool LoopbackClient::send(const std::string &bytes) {
  // A server that stops reading fails the send after a while rather than hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n =
        ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    // Waiting in slices of 100 ms lets the deadline be looked at again while the send buffer stays
    // full.
    pollfd p{socket_, POLLOUT, 0};
    if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) {
      return false;
    }
  }
  return true;
}

bool LoopbackClient::readable(std::chrono::milliseconds wait) {
  pollfd p{socket_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

} // namespace testsupport
