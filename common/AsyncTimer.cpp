/*
 * Blocks one thread until a deadline passes or another thread cancels the wait. The two sides meet
 * in cancelPending_, which cancel sets and runFor or reset clears, all under the mutex; state_
 * decides nothing and is only read back through state().
 */
#include "common/AsyncTimer.h"

#include <exception>

#include "logging/Logger.h"

AsyncTimer::AsyncTimer() : log_(logger::get_logger("AsyncTimer")) {}

AsyncTimer::~AsyncTimer() = default;

AsyncTimer::State AsyncTimer::runFor(std::chrono::steady_clock::duration duration) {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cancelPending_) {
      state_ = Armed;
      const auto deadline = std::chrono::steady_clock::now() + duration;
      // The predicate sees through spurious wake-ups and is checked once more at the deadline, so
      // a cancel made by then wins over Expired.
      if (!wake_.wait_until(lock, deadline, [this] { return cancelPending_; })) return Expired;
    }
    cancelPending_ = false;  // this run takes the cancel; the next one waits again
    state_ = Cancelled;
    return Cancelled;
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("AsyncTimer: exception in AsyncTimer::run", e.what());
    return Error;
  }
}

void AsyncTimer::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cancels do not add up: two made before a run takes the first end one run.
    if (cancelPending_) {
      if (log_->is_enabled(logger::debug)) log_->debug("AsyncTimer: timer already cancelled");
      return;
    }
    cancelPending_ = true;
    state_ = Cancelled;
  }
  wake_.notify_all();
}

void AsyncTimer::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelPending_ = false;
  state_ = Idle;
}

AsyncTimer::State AsyncTimer::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}
