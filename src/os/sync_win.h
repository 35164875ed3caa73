#pragma once

// The system's slim reader-writer locks and condition variables. Included through os/sync.h
// only. Each object is one pointer-sized word that starts as zero (SRWLOCK_INIT,
// CONDITION_VARIABLE_INIT), so none of them needs <windows.h> here or any set-up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex> // std::shared_lock, which takes any shared lock

namespace os {

class Mutex {
public:
  Mutex() noexcept = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() noexcept;
  [[nodiscard]] bool try_lock() noexcept;
  void unlock() noexcept;
  [[nodiscard]] void *native() noexcept { return &word_; }

private:
  void *word_ = nullptr;
};

// A shared owner never waits for another shared owner to make progress: on some Windows
// releases a shared acquire can be granted exclusively, which such a wait would turn into a
// deadlock.
class SharedMutex {
public:
  SharedMutex() noexcept = default;
  SharedMutex(const SharedMutex &) = delete;
  SharedMutex &operator=(const SharedMutex &) = delete;
  void lock() noexcept;
  [[nodiscard]] bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  [[nodiscard]] bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

private:
  void *word_ = nullptr;
};

class CondVar {
public:
  CondVar() noexcept = default;
  CondVar(const CondVar &) = delete;
  CondVar &operator=(const CondVar &) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  void wait(std::unique_lock<Mutex> &lock);
  template <class Pred> void wait(std::unique_lock<Mutex> &lock, Pred pred) {
    while (!pred()) {
      wait(lock);
    }
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(std::unique_lock<Mutex> &lock,
                            const std::chrono::time_point<Clock, Duration> &deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      return std::cv_status::timeout;
    }
    waitMs(lock, std::chrono::ceil<std::chrono::milliseconds>(left));
    return Clock::now() < deadline ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(std::unique_lock<Mutex> &lock,
                  const std::chrono::time_point<Clock, Duration> &deadline, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) {
        return pred();
      }
    }
    return true;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex> &lock,
                          const std::chrono::duration<Rep, Period> &d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<Mutex> &lock, const std::chrono::duration<Rep, Period> &d,
                Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

private:
  // One sleep of at most `ms` (spurious wake-ups and time-outs both just return).
  void waitMs(std::unique_lock<Mutex> &lock, std::chrono::milliseconds ms);
  void *word_ = nullptr;
};

} // namespace os
