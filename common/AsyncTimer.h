#pragma once
// AsyncTimer: a cancellable wait. One thread calls run(duration) and blocks until the duration has
// passed (Expired) or another thread calls cancel() (Cancelled); Error when the wait itself failed.
//
// A cancel is never lost: one made while no run() waits is kept, and the next run() returns Cancelled
// at once. Each cancel ends exactly one run(); the run after that waits normally, so a periodic job can
// use one timer for its whole life. reset() drops a kept cancel, for an owner that starts a new cycle
// and wants a full wait even though an earlier cancel found nobody waiting.
//
// Periodic jobs loop on run(period): Expired -> do the work, Cancelled -> leave the loop, Error -> run
// again; their stop sets the owner's stop flag and calls cancel().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace logger {
class logger;
}

class AsyncTimer {
 public:
  // The timer's states (Idle, Armed, Cancelled) and the results of run (Expired, Cancelled, Error).
  enum State : std::int32_t { Idle = 0, Armed = 1, Expired = 2, Cancelled = 3, Error = 4 };

  AsyncTimer();
  AsyncTimer(const AsyncTimer&) = delete;
  AsyncTimer& operator=(const AsyncTimer&) = delete;
  ~AsyncTimer();

  // Waits up to the duration (steady clock; a negative one waits not at all).
  template <typename Rep, typename Period>
  State run(std::chrono::duration<Rep, Period> duration) {
    using Wait = std::chrono::steady_clock::duration;
    // A hundred years: longer than any wait, and far from the end of the steady clock's range.
    constexpr auto longest = std::chrono::duration_cast<Wait>(std::chrono::hours(24 * 365 * 100));
    if (duration <= duration.zero()) return runFor(Wait::zero());
    if (std::chrono::duration<double, std::ratio<3600>>(duration).count() >= 24.0 * 365 * 100) return runFor(longest);
    return runFor(std::chrono::ceil<Wait>(duration));
  }

  // Ends the run() that waits now, or else the next one.
  void cancel();
  // Drops a cancel that no run() has taken yet; the timer is idle again.
  void reset();
  State state() const;

 private:
  State runFor(std::chrono::steady_clock::duration duration);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  State state_ = Idle;
  bool cancelPending_ = false;
  std::shared_ptr<logger::logger> log_;
};
