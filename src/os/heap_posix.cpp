/*
 * Has glibc return free heap memory, keeping no extra padding.
 */
#include "os/heap.h"

#include <malloc.h>

namespace os {

void releaseFreeHeap() {
  malloc_trim(0);
}

} // namespace os
