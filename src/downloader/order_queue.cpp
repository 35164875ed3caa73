/*
 * Hands orders from the callers that queue them to the workers that process them, bounding both
 * the queue and the number running at once. A caller holds the lock across mustWait, waitingFull,
 * waitForRoom and push; a worker pairs each order it gets from take with one finished. Each side
 * wakes the other through its own condition variable.
 */
#include "downloader/order_queue.h"

#include <algorithm>

namespace downloader {

OrderQueue::OrderQueue(std::size_t capacity, std::size_t maxWaiting, int limit)
    : capacity_(capacity), maxWaiting_(maxWaiting), limit_(limit) {}

bool OrderQueue::mustWait() const {
  // Counting the waiters keeps a newcomer from overtaking them when a place has just come free.
  return orders_.size() >= capacity_ || waiting_ > 0;
}

bool OrderQueue::waitingFull() const {
  return waiting_ >= maxWaiting_;
}

bool OrderQueue::holds(const std::string &taskId) const {
  return std::any_of(orders_.begin(), orders_.end(),
                     [&taskId](const DownloadRequest &o) { return o.TaskID == taskId; });
}

bool OrderQueue::waitForRoom(Lock &lock, const os::StopToken &giveUp,
                             const os::StopToken &shutdown) {
  ++waiting_;
  os::StopSource either; // the caller gave up or the engine stops
  os::StopCallback onGiveUp(giveUp, [&either] { either.request_stop(); });
  os::StopCallback onShutdown(shutdown, [&either] { either.request_stop(); });
  const bool room =
      notFull_.wait(lock, either.get_token(), [this] { return orders_.size() < capacity_; });
  --waiting_;
  // A stop that fires together with free room still counts as a refusal. On true the lock is held
  // again, so push must follow before it is released or another caller could fill the place.
  return room && !either.stop_requested();
}

void OrderQueue::push(DownloadRequest order) {
  orders_.push_back(std::move(order));
}

std::size_t OrderQueue::runnable() const {
  // A negative limit counts as 0, since the cast would turn it into a huge number. With limit 3,
  // one running and five queued, the result is min(3, 6) = 3.
  return std::min(static_cast<std::size_t>(std::max(limit_, 0)),
                  static_cast<std::size_t>(running_) + orders_.size());
}

std::optional<DownloadRequest> OrderQueue::take(const os::StopToken &stop) {
  std::optional<DownloadRequest> order;
  {
    Lock held(mu_);
    if (!notEmpty_.wait(held, stop, [this] { return !orders_.empty() && running_ < limit_; })) {
      return std::nullopt;
    }
    order = std::move(orders_.front());
    orders_.pop_front();
    // Counted in the same locked section as the pop, so two workers cannot both take the last
    // slot.
    ++running_;
  }
  notFull_.notify_all(); // waiting orders re-check; those that gave up are gone
  return order;
}

void OrderQueue::finished() {
  {
    Lock held(mu_);
    --running_;
  }
  notEmpty_.notify_one(); // a slot is free for a waiting order
}

} // namespace downloader
