/*
 * Asks the C runtime to release unused heap memory.
 */
#include "os/heap.h"

#include <malloc.h>

namespace os {

void releaseFreeHeap() {
  _heapmin();
}

} // namespace os
