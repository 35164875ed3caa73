#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "downloader/types.h"
#include "os/stop.h"
#include "os/sync.h"

namespace downloader {

// The orders waiting for a worker, with room for a bounded number, the callers waiting for
// that room, and the limit of orders processed at once. One mutex guards all of it; methods
// marked "under the lock" expect the caller to hold lock()'s lock.
class OrderQueue {
public:
  using Lock = std::unique_lock<os::Mutex>;

  OrderQueue(std::size_t capacity, std::size_t maxWaiting, int limit);

  [[nodiscard]] Lock lock() const { return Lock(mu_); }

  // Under the lock: a new order must wait for room (the queue is full, or others wait first).
  [[nodiscard]] bool mustWait() const;
  // Under the lock: maxWaiting callers already wait, so one more is refused.
  [[nodiscard]] bool waitingFull() const;
  // Under the lock: an order of the task `taskId` is queued.
  [[nodiscard]] bool holds(const std::string &taskId) const;
  // Under the lock: waits until the queue has room, counted as a waiting order. False when
  // `giveUp` or `shutdown` fired first.
  bool waitForRoom(Lock &lock, const os::StopToken &giveUp, const os::StopToken &shutdown);
  // Under the lock: queues an order (then call orderAdded without the lock).
  void push(DownloadRequest order);
  // Under the lock: orders that may be processed now, running ones included.
  [[nodiscard]] std::size_t runnable() const;
  // Under the lock.
  [[nodiscard]] int limit() const { return limit_; }
  void setLimit(int limit) { limit_ = limit; }

  // Without the lock: wake one worker for a queued order; all of them for a new limit; the
  // callers waiting for room, when room that one of them was woken for was not taken.
  void orderAdded() { notEmpty_.notify_one(); }
  void limitChanged() { notEmpty_.notify_all(); }
  void roomLeft() { notFull_.notify_all(); }

  // A worker's side, taking the lock itself: waits for an order that may run now and counts
  // it as running; nothing once `stop` fired.
  std::optional<DownloadRequest> take(const os::StopToken &stop);
  // A taken order is done: its slot is free.
  void finished();

private:
  mutable os::Mutex mu_;
  // Wakes workers when an order is queued, a running one ends or the limit changes.
  os::StopCondVar notEmpty_;
  os::StopCondVar notFull_;
  std::deque<DownloadRequest> orders_;
  const std::size_t capacity_;
  const std::size_t maxWaiting_;
  std::size_t waiting_ = 0; // callers waiting for room
  int limit_;               // orders processed at once
  int running_ = 0;         // orders taken by workers and not yet done
};

} // namespace downloader
