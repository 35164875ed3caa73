#pragma once

// Stop requests, their callbacks, threads that own one, and waits that end on one. The same
// members as std::stop_source, std::stop_token, std::stop_callback, std::jthread and
// std::condition_variable_any's stop-token waits, built on os::Mutex and os::CondVar: in
// libstdc++ the removal of a callback that runs on another thread waits on a semaphore, and
// that semaphore's atomic wait can lose its wake-up where there is no futex (Windows).
//
// Invariants: a callback runs at most once, on the thread that requested the stop (or on the
// registering thread, when the stop came first); once its StopCallback's destructor returns
// it is neither running nor will it run. A callback must not wait for a lock that the thread
// destroying its StopCallback may hold.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "os/sync.h"

namespace os {

namespace detail {

struct StopCallbackNode {
  void (*run)(StopCallbackNode *) = nullptr;
  StopCallbackNode *prev = nullptr;
  StopCallbackNode *next = nullptr;
  bool listed = false; // under the state's lock
};

class StopState {
public:
  [[nodiscard]] bool requested() const noexcept {
    return requested_.load(std::memory_order_acquire);
  }
  // Sets the request and runs every registered callback; false when it was already set.
  bool request();
  // Registers `cb`; false (and not registered) when the stop was already requested.
  bool add(StopCallbackNode *cb);
  // Unregisters `cb`, or waits until it has run when another thread is running it.
  void remove(StopCallbackNode *cb);

private:
  std::atomic<bool> requested_{false};
  Mutex mu_;
  CondVar ran_; // a callback run by request() has returned
  StopCallbackNode *head_ = nullptr;
  StopCallbackNode *running_ = nullptr;
  std::thread::id requester_;
};

} // namespace detail

class StopToken {
public:
  StopToken() noexcept = default;
  [[nodiscard]] bool stop_requested() const noexcept { return state_ && state_->requested(); }

private:
  friend class StopSource;
  template <class F> friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}
  // A source without a state: it cannot stop anything (std::nostopstate).
  explicit StopSource(std::nullptr_t) noexcept {}
  bool request_stop() { return state_ && state_->request(); }
  [[nodiscard]] bool stop_requested() const noexcept { return state_ && state_->requested(); }
  [[nodiscard]] StopToken get_token() const noexcept { return StopToken(state_); }

private:
  std::shared_ptr<detail::StopState> state_;
};

template <class F> class StopCallback : detail::StopCallbackNode {
public:
  template <class G> explicit StopCallback(const StopToken &token, G &&f) : f_(std::forward<G>(f)) {
    run = [](detail::StopCallbackNode *n) { static_cast<StopCallback *>(n)->f_(); };
    if (!token.state_) {
      return;
    }
    if (token.state_->add(this)) {
      state_ = token.state_;
    } else {
      f_();
    }
  }
  ~StopCallback() {
    if (state_) {
      state_->remove(this);
    }
  }
  StopCallback(const StopCallback &) = delete;
  StopCallback &operator=(const StopCallback &) = delete;

private:
  F f_;
  std::shared_ptr<detail::StopState> state_; // set while registered
};
template <class F> StopCallback(const StopToken &, F) -> StopCallback<F>;

// A thread that owns a stop source: its function gets the token first when it takes one; the
// destructor requests the stop and joins (std::jthread).
class Thread {
public:
  Thread() noexcept : source_(nullptr) {}
  template <class F, class... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Thread>) explicit Thread(F &&f, Args &&...args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, StopToken, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }
  Thread(Thread &&) noexcept = default;
  Thread &operator=(Thread &&other) noexcept {
    if (this != &other) {
      stopAndJoin();
      source_ = std::move(other.source_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Thread() { stopAndJoin(); }

  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  bool request_stop() { return source_.request_stop(); }

private:
  void stopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }
  StopSource source_;
  std::thread thread_;
};

// A condition variable whose waits also end on a stop request (std::condition_variable_any's
// stop-token waits), for any lock over an os::Mutex or os::SharedMutex. Notifications and the
// stop's wake-up go through a lock of its own that nothing else takes, so a stop requested
// under any lock wakes the waiter without a lock-order cycle.
class StopCondVar {
public:
  void notify_one() noexcept {
    std::lock_guard guard(inner_);
    cv_.notify_one();
  }
  void notify_all() noexcept {
    std::lock_guard guard(inner_);
    cv_.notify_all();
  }

  // Waits until `pred` holds (true) or a stop is requested first (false).
  template <class Lock, class Pred> bool wait(Lock &lock, const StopToken &stop, Pred pred) {
    return waitUntil<Lock, std::chrono::steady_clock::time_point>(lock, stop, nullptr, pred);
  }
  template <class Lock, class Clock, class Duration, class Pred>
  bool wait_until(Lock &lock, const StopToken &stop,
                  const std::chrono::time_point<Clock, Duration> &deadline, Pred pred) {
    return waitUntil(lock, stop, &deadline, pred);
  }
  template <class Lock, class Rep, class Period, class Pred>
  bool wait_for(Lock &lock, const StopToken &stop, const std::chrono::duration<Rep, Period> &d,
                Pred pred) {
    return wait_until(lock, stop, std::chrono::steady_clock::now() + d, std::move(pred));
  }
  // Without a stop token: until `pred` holds.
  template <class Lock, class Pred> void wait(Lock &lock, Pred pred) {
    waitUntil<Lock, std::chrono::steady_clock::time_point>(lock, StopToken(), nullptr, pred);
  }

private:
  // `deadline` null: no deadline. Returns pred() as last seen under `lock`.
  template <class Lock, class TimePoint, class Pred>
  bool waitUntil(Lock &lock, const StopToken &stop, const TimePoint *deadline, Pred &pred) {
    StopCallback wake(stop, [this] { notify_all(); });
    while (!pred()) {
      std::unique_lock inner(inner_);
      if (stop.stop_requested()) {
        return false;
      }
      if (deadline != nullptr && TimePoint::clock::now() >= *deadline) {
        return false;
      }
      lock.unlock();
      if (deadline == nullptr) {
        cv_.wait(inner);
      } else {
        cv_.wait_until(inner, *deadline);
      }
      inner.unlock();
      lock.lock();
    }
    return true;
  }

  Mutex inner_;
  CondVar cv_;
};

// Sleeps until `deadline` or a stop request, whichever comes first; false when stopped.
template <class Clock, class Duration>
bool sleepUntil(const StopToken &stop, const std::chrono::time_point<Clock, Duration> &deadline) {
  Mutex mu;
  StopCondVar cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}
template <class Rep, class Period>
bool sleepFor(const StopToken &stop, const std::chrono::duration<Rep, Period> &d) {
  return sleepUntil(stop, std::chrono::steady_clock::now() + d);
}

} // namespace os
