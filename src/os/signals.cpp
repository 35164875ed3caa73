/*
 * Runs a callback on a detached thread that first blocks until a stop request arrives.
 */
#include "os/signals.h"

#include <thread>
#include <utility>

#include "os/thread_name.h"

namespace os {

void onStopRequest(const char *threadName, std::function<void()> then) {
  std::thread([threadName, then = std::move(then)] {
    nameThisThread(threadName);
    waitForStopRequest();
    then();
  }).detach();
}

} // namespace os
