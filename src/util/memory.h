#pragma once

namespace util {

// Makes freed large blocks (request bodies, transfer buffers) go back to the system at once.
// Without it glibc raises its mmap threshold after the first large free, and every request
// thread's arena then keeps up to the largest body it ever read. Call once, early in main.
void returnLargeFreesToSystem();

} // namespace util
