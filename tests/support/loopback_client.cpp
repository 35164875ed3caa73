#include "support/platform.h"

// What the client does alike on every platform; connecting, sending and waiting are in
// platform_<os>.cpp.
namespace testsupport {

std::string LoopbackClient::readAll(std::chrono::milliseconds wait) {
  std::string out;
  char buf[65536];
  timedOut_ = false;
  while (true) {
    if (!readable(wait)) {
      timedOut_ = true;
      return out;
    }
    const auto n = ::recv(socket_, buf, sizeof buf, 0);
    if (n <= 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool LoopbackClient::closedWithin(std::chrono::milliseconds wait) {
  (void)readAll(wait);
  return !timedOut_;
}

} // namespace testsupport
