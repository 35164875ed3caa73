#pragma once

#include <pthread.h>

#include <cstring>

namespace util {

// Names the calling thread as `top -H`, `ps -L` and debuggers show it. The kernel keeps 15
// bytes; a longer name is cut there rather than refused.
inline void nameThisThread(const char *name) {
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), buf);
}

} // namespace util
