/*
 * Fills a buffer from BCryptGenRandom in pieces of at most 2^30 bytes, because its length is a
 * 32-bit ULONG and size may be larger.
 */
#include "os/random.h"

#include "os/win.h"

#include <bcrypt.h>

#include <algorithm>

namespace os {

bool randomBytes(void *out, std::size_t size) {
  auto *at = static_cast<unsigned char *>(out);
  while (size > 0) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(size, 1UL << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    at += n;
    size -= n;
  }
  return true;
}

} // namespace os
