#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "os/stop.h"
#include "os/sync.h"

namespace downloader {

// The save paths being written: orders that share one run one after the other.
class PathLocks {
public:
  // Waits until no other order holds `path`, then holds it. False, holding nothing, when
  // `stop` fired or `stillWanted` turned false; it is asked under this lock each time the
  // wait wakes (recheck() wakes it).
  bool acquire(const std::string &path, const std::function<bool()> &stillWanted,
               const os::StopToken &stop);
  void release(const std::string &path);
  // Has every waiter ask its stillWanted again.
  void recheck();

  // Holds a path acquired before until the end of the scope.
  class Held {
  public:
    Held(PathLocks &locks, std::string path) : locks_(locks), path_(std::move(path)) {}
    ~Held() { locks_.release(path_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

  private:
    PathLocks &locks_;
    std::string path_;
  };

private:
  os::Mutex mu_;
  os::StopCondVar free_;
  std::unordered_set<std::string> active_;
};

} // namespace downloader
