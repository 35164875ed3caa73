/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace os {

bool randomBytes(void *out, std::size_t size) {
  auto *at = static_cast<unsigned char *>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace os
