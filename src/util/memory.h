#pragma once

namespace util {

// Keeps every allocation in glibc's main arena. The service frees what a burst of requests
// used when it goes quiet (malloc_trim), and only the main arena's free top can be given
// back that way: the per-thread arenas glibc would otherwise open keep theirs. glibc's own
// mmap threshold stays adaptive, so a large reply that is built every second (the task
// list) reuses heap pages instead of faulting in a fresh mapping each time. Call once,
// early in main, before any thread starts.
void useOneHeap();

} // namespace util
