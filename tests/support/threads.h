#pragma once

// Meeting points for test threads, on the program's own locks and waits (std::barrier and
// std::latch lose wake-ups on Windows).
#include <cstddef>
#include <mutex>

#include "os/sync.h"

namespace testsupport {

// `count` threads meet; each call of arriveAndWait returns once all of them have arrived, and
// the barrier is ready for the next phase.
class Barrier {
public:
  explicit Barrier(std::size_t count) : count_(count) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    const std::size_t phase = phase_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++phase_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return phase_ != phase; });
  }

private:
  os::Mutex mu_;
  os::CondVar cv_;
  std::size_t count_;
  std::size_t arrived_ = 0;
  std::size_t phase_ = 0;
};

// Closed until opened; then every wait returns at once.
class Gate {
public:
  void open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

private:
  os::Mutex mu_;
  os::CondVar cv_;
  bool open_ = false;
};

} // namespace testsupport
