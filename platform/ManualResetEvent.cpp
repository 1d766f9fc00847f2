/*
 * Waiters sleep on a condition variable until the mutex-guarded flag is true; only set wakes them.
 */
#include "platform/ManualResetEvent.h"

namespace platform {

void ManualResetEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void ManualResetEvent::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

void ManualResetEvent::wait() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is tested again under the lock after each wake, so a reset that gets in first keeps
  // the waiter asleep.
  changed_.wait(lock, [this] { return set_; });
}

bool ManualResetEvent::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // At the deadline the flag's current value is returned, so a zero timeout only polls.
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace platform
