/*
 * Maps locks and waits onto the Windows slim reader-writer lock and condition-variable calls, each
 * working on the object's one word. A mutex is such a lock taken in exclusive mode only. A wait
 * hands over both the condition variable's word and the mutex's, so releasing the lock and going
 * to sleep are one atomic step and no notification falls between them.
 */
#include "os/sync.h"

#include <algorithm>

#include "os/win.h"

namespace os {
namespace {

PSRWLOCK srw(void *word) {
  return static_cast<PSRWLOCK>(word);
}
PCONDITION_VARIABLE cond(void *word) {
  return static_cast<PCONDITION_VARIABLE>(word);
}

static_assert(sizeof(SRWLOCK) == sizeof(void *) && sizeof(CONDITION_VARIABLE) == sizeof(void *),
              "each lock and condition variable is one zero-initialised word");

} // namespace

void Mutex::lock() noexcept {
  AcquireSRWLockExclusive(srw(&word_));
}
bool Mutex::try_lock() noexcept {
  return TryAcquireSRWLockExclusive(srw(&word_)) != 0;
}
void Mutex::unlock() noexcept {
  ReleaseSRWLockExclusive(srw(&word_));
}

void SharedMutex::lock() noexcept {
  AcquireSRWLockExclusive(srw(&word_));
}
bool SharedMutex::try_lock() noexcept {
  return TryAcquireSRWLockExclusive(srw(&word_)) != 0;
}
void SharedMutex::unlock() noexcept {
  ReleaseSRWLockExclusive(srw(&word_));
}
void SharedMutex::lock_shared() noexcept {
  AcquireSRWLockShared(srw(&word_));
}
bool SharedMutex::try_lock_shared() noexcept {
  return TryAcquireSRWLockShared(srw(&word_)) != 0;
}
void SharedMutex::unlock_shared() noexcept {
  ReleaseSRWLockShared(srw(&word_));
}

void CondVar::notify_one() noexcept {
  WakeConditionVariable(cond(&word_));
}
void CondVar::notify_all() noexcept {
  WakeAllConditionVariable(cond(&word_));
}

// The caller must hold the lock: flag 0 has it released and retaken in exclusive mode.
void CondVar::wait(std::unique_lock<Mutex> &lock) {
  SleepConditionVariableSRW(cond(&word_), srw(lock.mutex()->native()), INFINITE, 0);
}

// -5 ms becomes 0 and 3000000000 ms becomes 2147483647, so the cast to DWORD cannot yield
// INFINITE.
void CondVar::waitMs(std::unique_lock<Mutex> &lock, std::chrono::milliseconds ms) {
  // INFINITE is 0xFFFFFFFF: a longer wait is cut short and the caller waits again.
  const auto capped = std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, 0x7FFFFFFF);
  SleepConditionVariableSRW(cond(&word_), srw(lock.mutex()->native()), static_cast<DWORD>(capped),
                            0);
}

} // namespace os
