#include "downloader/path_locks.h"

#include <mutex>

namespace downloader {

bool PathLocks::acquire(const std::string &path, const std::function<bool()> &stillWanted,
                        const os::StopToken &stop) {
  std::unique_lock lock(mu_);
  bool wanted = true;
  free_.wait(lock, stop, [&] {
    wanted = stillWanted();
    return !wanted || !active_.contains(path);
  });
  if (stop.stop_requested() || !wanted) {
    return false;
  }
  active_.insert(path);
  return true;
}

void PathLocks::release(const std::string &path) {
  {
    std::lock_guard lock(mu_);
    active_.erase(path);
  }
  free_.notify_all();
}

void PathLocks::recheck() {
  {
    // Taken and let go so that a waiter between its check and its sleep sees the change.
    std::lock_guard lock(mu_);
  }
  free_.notify_all();
}

} // namespace downloader
