/*
 * Caps malloc at one arena; without M_ARENA_MAX it does nothing.
 */
#include "util/memory.h"

#include <malloc.h>

namespace util {

void useOneHeap() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace util
