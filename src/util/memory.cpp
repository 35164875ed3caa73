#include "util/memory.h"

#include <malloc.h>

namespace util {

void returnLargeFreesToSystem() {
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold also turns off glibc's dynamic raising of it; blocks from 1 MiB up
  // are mapped on their own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

} // namespace util
