#include "util/memory.h"

#include <malloc.h>

namespace util {

void returnLargeFreesToSystem() {
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold also turns off glibc's dynamic raising of it; blocks from 128 KiB up
  // (request bodies, the task list, search answers) are mapped on their own and unmapped
  // when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

} // namespace util
