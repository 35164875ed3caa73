#pragma once

// Locks and condition variables that neither deadlock nor lose a wake-up on either platform.
//   os::Mutex        exclusive lock (Lockable)
//   os::SharedMutex  reader-writer lock (SharedLockable)
//   os::CondVar      waits on a std::unique_lock<os::Mutex>, with the members of
//                    std::condition_variable that the program uses
// Debian keeps the standard types. On Windows they are the system's slim reader-writer locks
// and condition variables: MinGW-w64's threads library (behind std::shared_mutex) has a
// reader-writer lock that can deadlock, and libstdc++'s atomic waits (behind std::barrier,
// std::latch, the semaphores and atomic::wait) can lose wake-ups where there is no futex.
// Waits that also end on a stop request are in os/stop.h.
#if defined(_WIN32)
#include "os/sync_win.h"
#else
#include "os/sync_posix.h"
#endif
