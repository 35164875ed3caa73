#include "os/stop.h"

namespace os::detail {

bool StopState::request() {
  std::unique_lock lock(mu_);
  if (requested_.load(std::memory_order_relaxed)) {
    return false;
  }
  requester_ = std::this_thread::get_id();
  requested_.store(true, std::memory_order_release);
  while (head_ != nullptr) {
    StopCallbackNode *cb = head_;
    head_ = cb->next;
    if (head_ != nullptr) {
      head_->prev = nullptr;
    }
    cb->listed = false;
    running_ = cb;
    // Run without the lock: a callback may register, remove or request on this state.
    lock.unlock();
    cb->run(cb); // may destroy *cb when it belongs to this thread
    lock.lock();
    running_ = nullptr;
    ran_.notify_all();
  }
  return true;
}

bool StopState::add(StopCallbackNode *cb) {
  const std::lock_guard lock(mu_);
  if (requested_.load(std::memory_order_relaxed)) {
    return false;
  }
  cb->prev = nullptr;
  cb->next = head_;
  if (head_ != nullptr) {
    head_->prev = cb;
  }
  head_ = cb;
  cb->listed = true;
  return true;
}

void StopState::remove(StopCallbackNode *cb) {
  std::unique_lock lock(mu_);
  if (cb->listed) {
    (cb->prev != nullptr ? cb->prev->next : head_) = cb->next;
    if (cb->next != nullptr) {
      cb->next->prev = cb->prev;
    }
    cb->listed = false;
    return;
  }
  // Taken off by request(): it has run, or runs now. Its own thread (a callback ending
  // itself) must not wait for itself.
  if (running_ == cb && requester_ != std::this_thread::get_id()) {
    ran_.wait(lock, [&] { return running_ != cb; });
  }
}

} // namespace os::detail
