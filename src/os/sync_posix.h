#pragma once

// The standard types: glibc's futex-based locks and waits are sound. Included through
// os/sync.h only.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace os {

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;
using CondVar = std::condition_variable;

} // namespace os
