#include "os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace os {
namespace {

// A handler may only do what is async-signal-safe: it writes one byte to a pipe that a
// thread of ours reads. A signal mask would be inherited by every program we start.
int stopPipe[2] = {-1, -1};
std::atomic<int> requests{0};
int secondStatus = -1; // < 0: a later request only repeats the first
std::atomic<bool> hungUp{false};

extern "C" void onStopSignal(int sig) {
  if (sig == SIGHUP) {
    hungUp.store(true);
  }
  if (requests.fetch_add(1) >= 1 && secondStatus >= 0) {
    ::_exit(secondStatus);
  }
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(stopPipe[1], &byte, 1);
  errno = saved;
}

} // namespace

bool catchStopRequests(std::optional<int> secondEndsWith) {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    return false;
  }
  secondStatus = secondEndsWith.value_or(-1);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(sig, &sa, nullptr);
  }
  return true;
}

void waitForStopRequest() {
  if (stopPipe[0] < 0) { // nothing caught: no request can arrive
    while (true) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  char byte = 0;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // Put back for the next waiter: a request, once made, stays made.
  (void)!::write(stopPipe[1], &byte, 1);
}

bool terminalHungUp() {
  return hungUp.load();
}

void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

} // namespace os
